#include "cache/Freshness.h"

#include "http/Text.h"

namespace vp {

namespace {

std::string Seconds(std::int64_t n)
{
    return ToDecimal(n) + " s";
}

// True when a comma-separated value lists `token` (letter case ignored).
bool ListsToken(std::string_view value, std::string_view token)
{
    while (true) {
        const std::size_t comma = value.find(',');
        if (IEquals(TrimBlanks(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            return false;
        value.remove_prefix(comma + 1);
    }
}

std::string Quoted(std::string_view etag)
{
    return etag.empty() ? std::string("none") : std::string(etag);
}

} // namespace

bool Cache_Key_Bare_Query(std::string_view key)
{
    if (!key.empty() && key.front() == '?')
        return true;
    const std::size_t slash = key.rfind('/');
    return slash != std::string_view::npos && slash + 1 < key.size() && key[slash + 1] == '?';
}

std::int16_t Cache_Control_In_Request(const RequestHeaderRecord& request)
{
    if (request.CC_No_Cache || request.Pragma_No_Cache)
        return 1;
    if (request.CC_No_Store)
        return 2;
    if (request.CC_No_Transform)
        return 3;
    return 0;
}

std::int16_t Conditional_Headers(const RequestHeaderRecord& request, const CacheRow& row)
{
    const bool getOrHead = request.Method == "GET" || request.Method == "HEAD";
    if (!request.If_None_Match.empty() && request.If_None_Match != row.ETag) {
        if (getOrHead)
            return 304;
    } else if (request.If_Modified_Since_Exist && request.If_Modified_Since <= row.Last_Modifided) {
        if (getOrHead)
            return 304;
    }
    if (!request.If_Match.empty() && request.If_Match != row.ETag)
        return 412;
    if (request.If_Unmodified_Since_Exist && request.If_Unmodified_Since < row.Last_Modifided)
        return 412;
    return -1;
}

Expiration Age_Expiration(const RequestHeaderRecord& request, const CacheRow& row,
                          const ResponseHeaderRecord* headAnswer, DateTime now)
{
    const std::int64_t age = AgeSeconds(row.Date_Stored, now);
    if (row.Expires_Exist && now > row.Expires)
        return {true, "stale: its Expires passed " + Seconds(AgeSeconds(row.Expires, now)) + " ago"};
    if (headAnswer && headAnswer->Expires_Exist && now > headAnswer->Expires)
        return {true, "stale: the HEAD validation answered with an Expires " +
                          Seconds(AgeSeconds(headAnswer->Expires, now)) + " ago"};
    if (request.CC_Max_Age > 0 && age > request.CC_Max_Age)
        return {true, "stale: " + Seconds(age) + " old, the request allows max-age " + ToDecimal(request.CC_Max_Age)};
    if (request.CC_Max_Stale > 0 && age > request.CC_Max_Stale)
        return {true,
                "stale: " + Seconds(age) + " old, the request allows max-stale " + ToDecimal(request.CC_Max_Stale)};
    if (request.CC_Min_Fresh > 0 && age > request.CC_Min_Fresh)
        return {true, "stale: " + Seconds(age) + " old, the request asks min-fresh " + ToDecimal(request.CC_Min_Fresh)};
    return {false, {}};
}

std::string Head_Request_Create(RequestHeaderRecord& request)
{
    std::string text = "HEAD http://" + request.Url + " HTTP/1.1\r\n";
    if (!request.Host.empty())
        text += "Host: " + request.Host + "\r\n";
    if (!request.User_Agent.empty())
        text += "User-Agent: " + request.User_Agent + "\r\n";
    text += "\r\n";
    request.Head_Probe = "HEAD";
    return text;
}

HeadValidation Head_Answer_Check(const CacheRow& row, const ResponseHeaderRecord& answer, std::string* reason)
{
    std::string why;
    HeadValidation result;
    if (answer.Status_Code != "200") {
        result = HeadValidation::Stale;
        why = "stale: the HEAD validation was answered with status " + answer.Status_Code;
    } else if (!answer.ETag.empty() && answer.ETag != row.ETag) {
        result = HeadValidation::Stale;
        why = "stale: ETag changed in the HEAD validation (" + Quoted(row.ETag) + " to " + answer.ETag + ")";
    } else if (answer.Last_Modified_Exist &&
               (!row.Last_Modifided_Exist || answer.Last_Modified != row.Last_Modifided)) {
        result = HeadValidation::Stale;
        why = "stale: Last-Modified changed in the HEAD validation";
    } else {
        const bool hasETag = !row.ETag.empty();
        const bool hasDate = row.Last_Modifided_Exist;
        // The stale tests above leave only validators that are absent from the answer or equal.
        const bool etagSeen = !hasETag || !answer.ETag.empty();
        const bool dateSeen = !hasDate || answer.Last_Modified_Exist;
        if ((hasETag || hasDate) && etagSeen && dateSeen) {
            result = HeadValidation::Validated;
            why = hasETag && hasDate ? "the HEAD validation found the same ETag and Last-Modified"
                  : hasETag          ? "the HEAD validation found the same ETag"
                                     : "the HEAD validation found the same Last-Modified";
        } else {
            result = HeadValidation::NotValidated;
            why = (hasETag || hasDate) ? "the HEAD answer did not carry the copy's validators"
                                       : "the copy has no ETag or Last-Modified to validate";
        }
    }
    if (reason)
        *reason = std::move(why);
    return result;
}

std::optional<std::string> Revalidation_Needed(const RequestHeaderRecord& request, const CacheRow& row, DateTime now)
{
    const std::int64_t age = AgeSeconds(row.Date_Stored, now);
    if (row.CC_No_Cache)
        return "it was stored with Cache-Control no-cache";
    if (ListsToken(row.Pragma, "no-cache"))
        return "it was stored with Pragma no-cache";
    // A stored max-age of 0 makes the copy stale at once.
    if (row.CC_Max_Age == 0 || (row.CC_Max_Age > 0 && age > row.CC_Max_Age))
        return "its max-age " + ToDecimal(row.CC_Max_Age) + " has passed (" + Seconds(age) + " old)";
    if (request.CC_Max_Age == 0)
        return "the request asks for max-age=0";
    return std::nullopt;
}

CacheVerdict Cache_Decide(const RequestHeaderRecord& request, const CacheRow& row,
                          const ResponseHeaderRecord* headAnswer, DateTime now)
{
    using Action = CacheVerdict::Action;

    HeadValidation head = HeadValidation::NotValidated;
    std::string headReason = "no HEAD validation was made";
    if (headAnswer) {
        head = Head_Answer_Check(row, *headAnswer, &headReason);
        if (head == HeadValidation::Stale)
            return {Action::ForwardStale, headReason};
    }
    const bool validated = head == HeadValidation::Validated;

    switch (Cache_Control_In_Request(request)) {
    case 1:
        return {Action::Forward, request.CC_No_Cache ? "forwarded: the request says Cache-Control no-cache"
                                                     : "forwarded: the request says Pragma no-cache"};
    case 2:
        return {Action::Forward, "forwarded: the request says Cache-Control no-store"};
    case 3:
        return {Action::Forward, "forwarded: the request says Cache-Control no-transform"};
    default:
        break;
    }

    const std::int16_t conditional = Conditional_Headers(request, row);
    if (conditional == 412)
        return {Action::Forward, "forwarded: a precondition of the request fails for the cached copy"};
    if (conditional == 304 && validated)
        return {Action::Serve, "served from the cache: conditional request, " + headReason};

    Expiration expiration = Age_Expiration(request, row, headAnswer, now);
    if (expiration.Expired)
        return {Action::ForwardStale, std::move(expiration.Reason)};

    if (const std::optional<std::string> need = Revalidation_Needed(request, row, now); need && !validated)
        return {Action::Forward, "forwarded: " + *need + " and " + headReason};

    if (validated)
        return {Action::Serve, "served from the cache: " + headReason};
    const std::int64_t age = AgeSeconds(row.Date_Stored, now);
    if (row.CC_Max_Age > 0)
        return {Action::Serve, "served from the cache: fresh for " + Seconds(row.CC_Max_Age - age) + " more (max-age " +
                                   ToDecimal(row.CC_Max_Age) + ")"};
    if (row.Expires_Exist)
        return {Action::Serve,
                "served from the cache: fresh for " + Seconds(AgeSeconds(now, row.Expires)) + " more (Expires)"};
    return {Action::Serve, "served from the cache: no expiry stored, " + Seconds(age) + " old"};
}

} // namespace vp
