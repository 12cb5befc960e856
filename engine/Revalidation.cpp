/*
 * Checks one cached copy against its origin with a HEAD request and deletes the copy when the
 * answer shows it is stale. Start looks up the row, builds the request and hands it to exchange_,
 * whose callback runs Answered to turn the outcome into a verdict. The callback keeps the row as
 * it was at the start, so Answered can tell whether the cache has changed in the meantime. It also
 * captures this, so the object must still exist when the answer arrives.
 */
#include "engine/Revalidation.h"

#include "cache/Freshness.h"
#include "cache/Vary.h"
#include "http/RequestTarget.h"
#include "http/ResponseHeader.h"

namespace vp {

bool Revalidation::CurrentRow(const std::string& resource, const std::string& varyValues, CacheRow& row)
{
    return cache_.Cache_Variant_Of(resource, varyValues, row);
}

void Revalidation::Start(const std::string& resource, Done done, const std::string& varyValues)
{
    // Comes before the early returns, so a check still running is dropped even when the new one
    // cannot be made.
    exchange_.Cancel();
    RevalidationResult result;
    result.resource = resource;
    CacheRow row;
    // A missing row is reported through done before Start returns, with the outcome left at its
    // default, Failed.
    if (!CurrentRow(resource, varyValues, row)) {
        result.verdict = "not validated: the copy is no longer in the cache";
        if (done)
            done(result);
        return;
    }
    const AbsoluteUri uri = ParseAbsoluteUri("http://" + resource);
    if (!uri.ok || uri.host.empty()) {
        result.verdict = "not validated: the key does not name a host";
        if (done)
            done(result);
        return;
    }
    // The request the cache sends when a request finds the copy, to the same place.
    RequestHeaderRecord request;
    request.Url = resource;
    request.Host = uri.authority;
    HeaderFields head(Head_Request_Create(request));
    // A variant is asked for with the fields that selected it.
    const HeaderFields selecting = HeaderFields::FieldLines(Vary_Request_Fields(varyValues));
    for (const HeaderField& field : selecting.Fields())
        head.Append(field.name, field.value);
    std::string host = uri.host;
    std::int32_t port = uri.port;
    std::string peer = "the origin " + AuthorityText(uri.host, uri.port, 80);
    // With an upstream proxy only the destination changes, and the start line from
    // Head_Request_Create is kept.
    if (settings_.UseProxy) {
        host = settings_.UpstreamProxy.Server;
        port = settings_.UpstreamProxy.Port;
        peer = "the upstream proxy " + AuthorityText(host, port, 0);
    } else {
        // An origin server is asked in the origin form (RFC 9112 section 3.2.1).
        head.SetStartLine("HEAD " + uri.path + " HTTP/1.1");
    }
    exchange_.Start(host, port, peer, head.Serialize() + "\r\n", TimeoutMs,
                    [this, row, done = std::move(done)](const HeadOutcome& outcome) { Answered(row, outcome, done); });
}

void Revalidation::Answered(const CacheRow& validated, const HeadOutcome& outcome, const Done& done)
{
    RevalidationResult result;
    result.resource = validated.Resource;
    result.statusLine = outcome.statusLine;
    ResponseHeaderRecord answer;
    bool isHeader = false;
    // This branch and the next leave the outcome at Failed, and neither touches the cache.
    if (!outcome.answered) {
        result.verdict = "not validated: " + outcome.error;
    } else if (!Response_Header_Parse(answer, outcome.fields, isHeader, nullptr) || !isHeader) {
        result.verdict = "not validated: the answer \"" + outcome.statusLine + "\" could not be read";
    } else {
        std::string reason;
        switch (Head_Answer_Check(validated, answer, &reason)) {
        case HeadValidation::Validated:
            result.outcome = RevalidationResult::Outcome::Validated;
            result.verdict = "fresh: " + reason;
            break;
        case HeadValidation::NotValidated:
            result.outcome = RevalidationResult::Outcome::NotValidated;
            result.verdict = "not validated: " + reason;
            break;
        case HeadValidation::Stale: {
            result.outcome = RevalidationResult::Outcome::Stale;
            // Only the copy that was validated goes: one stored meanwhile is another answer.
            CacheRow now;
            // The lookup is repeated because the row may have changed while the request was under
            // way. If the row checked was stored at 100 and the one found now at 105, the dates
            // differ and the new copy stays. The outcome is Stale in all three branches; only
            // deleted and the verdict tell them apart.
            if (!CurrentRow(validated.Resource, validated.Vary_Values, now)) {
                result.verdict = reason + "; the copy had gone already";
            } else if (now.Date_Stored != validated.Date_Stored || now.FullPath() != validated.FullPath()) {
                result.verdict = reason + "; a copy stored meanwhile was kept";
            } else {
                result.deleted = cache_.Cache_Resource_Delete(now);
                result.verdict = reason + (result.deleted ? "; the copy was deleted" : "; deleting the copy failed");
            }
            break;
        }
        }
    }
    if (done)
        done(result);
}

} // namespace vp
