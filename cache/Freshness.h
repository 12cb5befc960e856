// Whether a request is answered from the cache: the request's Cache-Control, its
// conditional headers, the age of the cached copy and, when one was made in this request,
// the origin's answer to the proxy's own HEAD validation request. Pure functions: the
// clock comes in as `now` and nothing here touches the cache index or the files.
#pragma once

#include "cache/CacheRow.h"
#include "http/HttpDate.h"
#include "http/RequestHeader.h"
#include "http/ResponseHeader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vp {

// The cache key of a request: its URL as it was sent, without the scheme.
inline const std::string& CacheKeyOf(const RequestHeaderRecord& request)
{
    return request.Url;
}

// True when the character right behind the last "/" of the key is "?" (that "/" not being
// the last character), or when the key begins with "?": such a key is never answered from
// the cache, so it is not stored either.
bool Cache_Key_Bare_Query(std::string_view key);

// 1 no-cache (Cache-Control, or Pragma), 2 no-store, 3 no-transform, 0 none of these.
std::int16_t Cache_Control_In_Request(const RequestHeaderRecord& request);

// 304: answer from the cache (the proxy sends the full copy with status 200, never a 304);
// 412: a precondition fails for the cached copy, ask the origin; -1: decide by freshness.
std::int16_t Conditional_Headers(const RequestHeaderRecord& request, const CacheRow& row);

struct Expiration {
    bool Expired = false;
    std::string Reason; // "stale: ..." when expired
};

// The copy's age is the whole seconds from its Date_Stored to now. Expired when the stored
// Expires has passed, when the HEAD answer's Expires has passed (only an answer received in
// this request counts: pass null otherwise), or when the age is above the request's
// max-age, max-stale or min-fresh (values 0 and -1 are ignored). Comparisons are strict.
// The caller deletes an expired copy.
Expiration Age_Expiration(const RequestHeaderRecord& request, const CacheRow& row,
                          const ResponseHeaderRecord* headAnswer, DateTime now);

// The HEAD request that validates a cached copy; sets the request's Head_Probe to "HEAD".
std::string Head_Request_Create(RequestHeaderRecord& request);

// What the origin's answer to the validation HEAD request says about the copy.
enum class HeadValidation {
    Stale,        // status not 200, or a differing ETag or Last-Modified: the copy goes
    Validated,    // the answer carries the copy's validators, all the same
    NotValidated, // nothing to compare (no validators on one side)
};
HeadValidation Head_Answer_Check(const CacheRow& row, const ResponseHeaderRecord& answer,
                                 std::string* reason = nullptr);

// Why a copy may be served only after a HEAD validation in this request found the same
// validators: its stored max-age has passed, it was stored with no-cache (Cache-Control or
// Pragma), or the request asks for max-age=0. nullopt when none of these holds.
std::optional<std::string> Revalidation_Needed(const RequestHeaderRecord& request, const CacheRow& row, DateTime now);

struct CacheVerdict {
    enum class Action {
        Serve,        // answer from the cache
        Forward,      // send the request to the origin; the copy stays
        ForwardStale, // the copy is stale: delete it (row and file), then send the request
    };
    Action action = Action::Forward;
    std::string Reason; // in words, for the operator
};

// The decision for a request whose resource was found in the cache (rows 6 to 10 of the
// decision, with the HEAD validation answer of row 5 when one arrived in this request).
CacheVerdict Cache_Decide(const RequestHeaderRecord& request, const CacheRow& row,
                          const ResponseHeaderRecord* headAnswer, DateTime now);

} // namespace vp
