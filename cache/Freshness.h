// Whether a response may be stored, how long a stored copy is fresh, and whether a request
// is answered from the copy, after a conditional GET, or by the origin alone; the client's
// own conditional requests; the HEAD request of the Cache tab's "Revalidate now". Pure
// functions: the clock comes in as `now` and nothing here touches the index or the files.
#pragma once

#include "cache/CacheRow.h"
#include "http/HeaderFields.h"
#include "http/HttpDate.h"
#include "http/RequestHeader.h"
#include "http/ResponseHeader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vp {

// True when the character right behind the last "/" of the key is "?" (that "/" not being
// the last character), or when the key begins with "?": such a key is never answered from
// the cache, so it is not stored either.
bool Cache_Key_Bare_Query(std::string_view key);

// ---- HTTP caching for a shared cache (RFC 9111), with the clock passed in ----

inline constexpr std::int64_t HeuristicCeilingSeconds = 86400; // a heuristic lifetime is at most a day

// The final statuses that HTTP lets a cache store without explicit freshness (RFC 9110 15.1),
// less 206: a part is never stored whole.
bool Status_Cacheable_By_Default(int status);

// The stored response a decision rests on: its status, its header as stored (parsed), and
// when it was requested and received (RFC 9111 4.2.3 request_time and response_time).
struct StoredResponse {
    int Status = 0;
    std::string Reason;
    ResponseHeaderRecord Header;
    HeaderFields Fields; // the stored header read once, for what the record does not keep as written
    DateTime Request_Time = UnsetDate;
    DateTime Response_Time = UnsetDate;
};
// Reads a row: its Response_Header parsed into the record and the fields, Request_Time
// (Date_Stored when unknown) and Date_Stored.
StoredResponse Stored_Response_Of(const CacheRow& row);

// Why HTTP forbids storing this response (RFC 9111 3 and 3.5); nullopt when it may be stored.
// The proxy's own limits (size, disk, cookies, content coding) are the store's business.
std::optional<std::string> Storing_Refusal(const RequestHeaderRecord& request, const ResponseHeaderRecord& response);

struct Lifetime {
    std::int64_t Seconds = 0;
    std::string Source; // in words: "max-age 600", "Expires", "heuristic: 10 % of the time since Last-Modified"
};
// RFC 9111 4.2.1 and 4.2.2: s-maxage, else max-age, else Expires minus Date, else 10 % of
// Date minus Last-Modified (at most a day) for a status cacheable by default. An Expires or
// Date that cannot be read gives 0: already expired.
Lifetime Freshness_Lifetime(const StoredResponse& stored);

// RFC 9111 4.2.3: the corrected initial age (the origin's Age, Date against the response
// time, the response delay) plus the time the copy has been resident; never negative.
std::int64_t Current_Age(const StoredResponse& stored, DateTime now);

// What the client's If-None-Match or If-Modified-Since says of a copy the cache answers
// with (RFC 9110 13.1.2, 13.1.3, 13.2.2; RFC 9111 4.3.2): true when the answer is 304.
bool Client_Not_Modified(const RequestHeaderRecord& request, const StoredResponse& stored);

// RFC 9110 8.8.3.2: weak comparison of two entity-tags.
bool ETag_Weak_Match(std::string_view a, std::string_view b);
// True when an If-None-Match value ("*" or a list of entity-tags) names `etag`.
bool If_None_Match_Lists(std::string_view ifNoneMatch, std::string_view etag);

struct CacheVerdict {
    enum class Action {
        Serve,       // answer from the copy as it is
        Validate,    // ask the origin with a conditional GET first
        Forward,     // send the client's request; the copy cannot be used for it
        Unavailable, // only-if-cached and the copy cannot be used without the origin: 504
    };
    Action action = Action::Forward;
    bool DropCopy = false; // Forward: the copy is stale and cannot be validated: it goes
    std::string Reason;    // which rule decided, in words, for the operator
};

// The decision for a GET whose copy was found (RFC 9111 4, 4.2, 4.3, 5.2). alwaysValidate
// is HeadEnabled: every answer from the cache is checked with the origin first.
CacheVerdict Cache_Decide(const RequestHeaderRecord& request, const StoredResponse& stored, DateTime now,
                          bool alwaysValidate);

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

} // namespace vp
