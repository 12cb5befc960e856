/*
 * Decides whether a response may be stored, how long a stored copy stays fresh, and what a request
 * may get from it. Stored_Response_Of turns an index row into the record that the age, lifetime
 * and decision functions read. Cache_Decide compares Current_Age with Freshness_Lifetime, weighs
 * the directives of both sides and returns an action with its reason in words. The HEAD pair works
 * beside it: one function builds a probe, the other compares the answer with the row. Nothing is
 * kept between calls, and the time comes in as an argument.
 */
#include "cache/Freshness.h"

#include "http/Text.h"

#include <algorithm>

namespace vp {

namespace {

std::string Seconds(std::int64_t n)
{
    return ToDecimal(n) + " s";
}

// True when a comma-separated value lists `token` (letter case ignored).
bool ListsToken(std::string_view value, std::string_view token)
{
    // Each pass tests the piece before the next comma and then cuts it off. Without a comma,
    // substr takes all that is left, so the last piece is tested before the loop ends: "x,
    // No-Cache" lists "no-cache" on the second pass.
    while (true) {
        const std::size_t comma = value.find(',');
        if (IEquals(TrimBlanks(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            return false;
        value.remove_prefix(comma + 1);
    }
}

// Adds no quotes of its own, since an entity-tag carries them already; an empty tag reads as
// "none" in the reason texts.
std::string Quoted(std::string_view etag)
{
    return etag.empty() ? std::string("none") : std::string(etag);
}

} // namespace

// True when the query follows a slash directly, with no name before it: "host/dir/?a=1" is one,
// "host/dir/x?a=1" is not.
bool Cache_Key_Bare_Query(std::string_view key)
{
    if (!key.empty() && key.front() == '?')
        return true;
    const std::size_t slash = key.rfind('/');
    // The size test keeps a key that ends in "/" from being read past its end.
    return slash != std::string_view::npos && slash + 1 < key.size() && key[slash + 1] == '?';
}

// Used twice: to let a response without explicit freshness be stored, and to allow the heuristic
// lifetime. A status outside the list needs max-age, s-maxage or Expires for both.
bool Status_Cacheable_By_Default(int status)
{
    switch (status) {
    case 200:
    case 203:
    case 204:
    case 300:
    case 301:
    case 308:
    case 404:
    case 405:
    case 410:
    case 414:
    case 501:
        return true;
    default:
        return false;
    }
}

// Fields is taken from the header block as stored, while Header is parsed from a filtered copy of
// it, so the two can differ on lines the parser could not read.
StoredResponse Stored_Response_Of(const CacheRow& row)
{
    StoredResponse stored;
    stored.Fields = HeaderFields(row.Response_Header);
    bool isHeader = false;
    std::int32_t headerLength = 0;
    // The record's parser stops at a line it cannot read (a folded continuation, say): such
    // lines are left out, the fields around them still count.
    std::string lines;
    for (std::size_t pos = 0; pos < row.Response_Header.size();) {
        const std::size_t eol = row.Response_Header.find("\r\n", pos);
        const std::string_view line =
            std::string_view(row.Response_Header).substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        // A last line without CRLF is taken too, and pos then reaches the end and stops the loop.
        pos = eol == std::string::npos ? row.Response_Header.size() : eol + 2;
        // The first non-empty line is kept untested because it is the status line, which holds no
        // ": ". Later lines must look like "Name: value" and not start with a blank. Empty lines
        // are dropped here, so the one that ends the header is added again for the parser.
        if (!line.empty() &&
            (lines.empty() || (line.find(": ") != std::string_view::npos && line[0] != ' ' && line[0] != '\t'))) {
            lines += line;
            lines += "\r\n";
        }
    }
    if (!Response_Header_Parse(stored.Header, lines + "\r\n", isHeader, headerLength, nullptr) || !isHeader) {
        // No stored header to read (a row of an older program): what the columns hold.
        stored.Header.Status_Code = row.HTTP_Header.substr(0, row.HTTP_Header.find(' '));
        stored.Header.Date = row.Date_Created;
        stored.Header.Date_Exist = row.Date_Exist;
        stored.Header.Expires = row.Expires;
        stored.Header.Expires_Exist = row.Expires_Exist;
        stored.Header.Last_Modified = row.Last_Modifided;
        stored.Header.Last_Modified_Exist = row.Last_Modifided_Exist;
        stored.Header.ETag = row.ETag;
        stored.Header.Pragma = row.Pragma;
        stored.Header.CC_No_Cache = row.CC_No_Cache;
        stored.Header.CC_Max_Age = row.CC_Max_Age;
    }
    stored.Status = LeadingNumber(stored.Header.Status_Code);
    stored.Reason = stored.Header.Reason;
    stored.Response_Time = row.Date_Stored;
    // A request time that is unset or later than the arrival is replaced by the arrival time, so
    // Current_Age counts no response delay for it.
    const bool known = row.Request_Time != UnsetDate && row.Request_Time <= row.Date_Stored;
    stored.Request_Time = known ? row.Request_Time : row.Date_Stored;
    return stored;
}

// An empty result means the response may be stored. The tests run in order and the first that
// applies gives the reason, so a response with several obstacles reports one.
std::optional<std::string> Storing_Refusal(const RequestHeaderRecord& request, const ResponseHeaderRecord& response)
{
    const int status = LeadingNumber(response.Status_Code);
    // Negative seconds stand for an absent directive. max-age=0 is therefore explicit freshness:
    // it gets past the status and reuse tests though the copy is never fresh.
    const bool explicitFreshness = response.CC_S_Maxage >= 0 || response.CC_Max_Age >= 0 || response.Expires_Exist;
    // RFC 9111 3: a final status; 206 and 304 are never a whole response to keep.
    if (status < 200 || status == 206 || status == 304)
        return "not stored: status " + response.Status_Code;
    // A 302 with max-age=60 passes here; a 302 with nothing but an ETag does not.
    if (!Status_Cacheable_By_Default(status) && !explicitFreshness)
        return "not stored: status " + response.Status_Code + " without max-age, s-maxage or Expires";
    // RFC 9111 3.5: what answered credentials is for everyone only when the origin says so.
    if (request.Authorization_Exist && !response.CC_Public && response.CC_S_Maxage < 0 && !response.CC_Must_Revalidate)
        return "not stored: response to a request with credentials (Authorization) without public, s-maxage or "
               "must-revalidate";
    if (request.CC_No_Store)
        return "not stored: the request says Cache-Control no-store";
    if (response.CC_No_Store)
        return "not stored: Cache-Control no-store";
    if (response.CC_Private)
        return "not stored: Cache-Control private";
    if (!explicitFreshness && response.ETag.empty() && !response.Last_Modified_Exist)
        return "not stored: no max-age, s-maxage, Expires, ETag or Last-Modified: it could never be reused";
    return std::nullopt;
}

// The first source found wins, even when a later one would give a longer life: s-maxage, max-age,
// Expires, then the heuristic. A lifetime of 0 is never fresh.
Lifetime Freshness_Lifetime(const StoredResponse& stored)
{
    const ResponseHeaderRecord& h = stored.Header;
    // ZeroDate marks a date that was sent but not readable. This comes before the directives, so
    // such a copy has no lifetime even with max-age.
    if (h.Date_Exist && h.Date == ZeroDate)
        return {0, "its Date cannot be read"};
    if (h.CC_S_Maxage >= 0)
        return {h.CC_S_Maxage, "s-maxage " + ToDecimal(h.CC_S_Maxage)};
    if (h.CC_Max_Age >= 0)
        return {h.CC_Max_Age, "max-age " + ToDecimal(h.CC_Max_Age)};
    // Without a Date the response counts as dated when it arrived (RFC 9110 6.6.1).
    const DateTime date = h.Date_Exist ? h.Date : stored.Response_Time;
    if (h.Expires_Exist) {
        if (h.Expires == ZeroDate)
            return {0, "its Expires cannot be read"};
        // Expires is measured from the response's own Date, not from now, so an origin clock that
        // is wrong by a constant cancels out. Date 12:00:00 with Expires 12:10:00 gives 600 s; an
        // Expires before the Date gives 0.
        return {std::max<std::int64_t>(0, AgeSeconds(date, h.Expires)), "Expires"};
    }
    if (h.Last_Modified_Exist && h.Last_Modified != ZeroDate && Status_Cacheable_By_Default(stored.Status)) {
        // A copy last changed 864000 s before its Date gets 86400 s, or the ceiling if that is
        // lower. The division drops the remainder, so less than 10 s gives 0.
        const std::int64_t since = std::max<std::int64_t>(0, AgeSeconds(h.Last_Modified, date));
        return {std::min(HeuristicCeilingSeconds, since / 10),
                "heuristic: 10 % of the " + Seconds(since) + " since its Last-Modified"};
    }
    return {0, "no freshness information"};
}

// With Date at second 100, request sent at 103, arrival at 105, Age 20 and now 165: the apparent
// age is 5, the corrected one 20 + 2 = 22, the larger is 22, and 60 s in the cache make 82. Each
// part is held at 0 or above, so clocks that disagree cannot make a copy younger.
std::int64_t Current_Age(const StoredResponse& stored, DateTime now)
{
    const ResponseHeaderRecord& h = stored.Header;
    // Without a readable Date the arrival time stands in, which makes the apparent age 0.
    const DateTime date = h.Date_Exist && h.Date != ZeroDate ? h.Date : stored.Response_Time;
    const std::int64_t apparentAge = std::max<std::int64_t>(0, AgeSeconds(date, stored.Response_Time));
    const std::int64_t responseDelay = std::max<std::int64_t>(0, AgeSeconds(stored.Request_Time, stored.Response_Time));
    const std::int64_t correctedAgeValue = std::max<std::int64_t>(0, h.Age) + responseDelay;
    const std::int64_t correctedInitialAge = std::max(apparentAge, correctedAgeValue);
    const std::int64_t residentTime = std::max<std::int64_t>(0, AgeSeconds(stored.Response_Time, now));
    return correctedInitialAge + residentTime;
}

// W/"a" and "a" match, as the weakness mark is cut from both sides. Empty tags match nothing, so a
// copy without an ETag is never taken for a listed one.
bool ETag_Weak_Match(std::string_view a, std::string_view b)
{
    auto opaque = [](std::string_view tag) {
        tag = TrimBlanks(tag);
        if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/')
            tag.remove_prefix(2);
        return tag;
    };
    a = opaque(a);
    b = opaque(b);
    return !a.empty() && a == b;
}

bool If_None_Match_Lists(std::string_view ifNoneMatch, std::string_view etag)
{
    std::string_view rest = TrimBlanks(ifNoneMatch);
    if (rest == "*")
        return true; // a current representation exists: the copy
    while (!rest.empty()) {
        // Skips blanks and commas between tags, so empty list members do no harm and the tag below
        // starts on a real character.
        const std::size_t start = rest.find_first_not_of(" \t,");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        // An entity-tag is W/"..." or "...", and may hold commas inside its quotes.
        std::size_t end = rest.compare(0, 2, "W/") == 0 ? 2 : 0;
        // Looks for the closing quote rather than a comma. In "a,b", W/"c" the first tag ends
        // after its fifth character and the second is read whole. An unclosed quote takes the rest
        // of the list.
        if (end < rest.size() && rest[end] == '"') {
            const std::size_t close = rest.find('"', end + 1);
            end = close == std::string_view::npos ? rest.size() : close + 1;
        } else {
            // A tag without quotes ends at the comma. It is at least one character long here, so
            // every pass shortens the list and the loop ends.
            end = std::min(rest.find(','), rest.size());
        }
        if (ETag_Weak_Match(rest.substr(0, end), etag))
            return true;
        rest.remove_prefix(end);
    }
    return false;
}

// True when the request's own condition says the client's copy is still current; false also when
// it carries no usable condition.
bool Client_Not_Modified(const RequestHeaderRecord& request, const StoredResponse& stored)
{
    const ResponseHeaderRecord& h = stored.Header;
    // If-None-Match decides alone when present (RFC 9110 13.2.2).
    if (!request.If_None_Match.empty())
        return If_None_Match_Lists(request.If_None_Match, h.ETag);
    // An If-Modified-Since that is no date is ignored (RFC 9110 13.1.3). The copy's date is
    // its Last-Modified, else its Date, else when it arrived (RFC 9111 4.3.2).
    if (!request.If_Modified_Since_Exist || request.If_Modified_Since == ZeroDate)
        return false;
    DateTime reference = stored.Response_Time;
    if (h.Last_Modified_Exist && h.Last_Modified != ZeroDate)
        reference = h.Last_Modified;
    else if (h.Date_Exist && h.Date != ZeroDate)
        reference = h.Date;
    // Equal times count as not modified: a client that sends back the copy's own Last-Modified
    // gets true.
    return reference <= request.If_Modified_Since;
}

// Works in three stages: preconditions that go to the origin at once, then the search for a reason
// to validate (need), then the action. An empty need means the copy is served; otherwise
// only-if-cached and the copy's validators choose between Unavailable, Forward and Validate.
CacheVerdict Cache_Decide(const RequestHeaderRecord& request, const StoredResponse& stored, DateTime now,
                          bool alwaysValidate)
{
    using Action = CacheVerdict::Action;
    const ResponseHeaderRecord& h = stored.Header;
    // Preconditions a cache does not evaluate (RFC 9111 4.3.2): the origin decides them.
    if (!request.If_Match.empty())
        return {Action::Forward, false, "forwarded: If-Match is for the origin to evaluate"};
    if (request.If_Unmodified_Since_Exist)
        return {Action::Forward, false, "forwarded: If-Unmodified-Since is for the origin to evaluate"};

    const Lifetime lifetime = Freshness_Lifetime(stored);
    const std::int64_t age = Current_Age(stored, now);
    // Strictly greater: a lifetime of 60 s is over at age 60, and a lifetime of 0 is stale even at
    // age 0.
    const bool fresh = lifetime.Seconds > age;
    // s-maxage implies proxy-revalidate for a shared cache (RFC 9111 5.2.2.10).
    const bool neverStale = h.CC_Must_Revalidate || h.CC_Proxy_Revalidate || h.CC_S_Maxage >= 0;
    const bool pragmaOnly = !h.Cache_Control_Exist && ListsToken(h.Pragma, "no-cache");
    const bool requestPragma = !request.Cache_Control_Exist && request.Pragma_No_Cache; // RFC 9111 5.4
    const std::string freshness =
        Seconds(age) + " old, fresh for " + Seconds(lifetime.Seconds) + " (" + lifetime.Source + ")";

    std::string need; // why the copy must be validated before it is used
    bool stale = false;
    // The first case that applies sets the reason. no-cache stands before the freshness tests
    // because it demands validation of a fresh copy too.
    if (h.CC_No_Cache || pragmaOnly) {
        need = h.CC_No_Cache ? "it was stored with Cache-Control no-cache" : "it was stored with Pragma no-cache";
    } else if (request.CC_No_Cache || requestPragma) {
        need = request.CC_No_Cache ? "the request says Cache-Control no-cache" : "the request says Pragma no-cache";
    } else if (request.CC_Max_Age == 0) {
        // Has a case of its own because the comparison below would let through a copy that is 0 s
        // old.
        need = "the request says max-age=0";
    } else if (request.CC_Max_Age > 0 && age > request.CC_Max_Age) {
        need = Seconds(age) + " old, the request allows max-age " + ToDecimal(request.CC_Max_Age);
    } else if (!fresh) {
        // With lifetime 60 and age 75 the copy is 15 s stale: max-stale=20 allows it, max-stale=10
        // does not, and max-stale without a number allows any staleness. A negative value means
        // the request did not send it.
        const std::int64_t staleness = age - lifetime.Seconds;
        const bool allowed =
            request.CC_Max_Stale >= 0 && (request.CC_Max_Stale == MaxStaleAny || staleness <= request.CC_Max_Stale);
        if (allowed && !neverStale) {
            // need stays empty, which is what leads to serving below.
            stale = true;
        } else {
            need = "stale: " + freshness;
            // When max-stale would have sufficed, it was the stored response that forbade it, so
            // the reason names the directive.
            if (allowed)
                need += h.CC_Must_Revalidate ? ", and must-revalidate forbids serving it stale"
                        : h.CC_S_Maxage >= 0 ? ", and s-maxage forbids serving it stale"
                                             : ", and proxy-revalidate forbids serving it stale";
        }
    } else if (request.CC_Min_Fresh > 0 && lifetime.Seconds - age < request.CC_Min_Fresh) {
        // At lifetime 60 and age 50 there are 10 s left, so min-fresh=20 asks for validation.
        need = "fresh for only " + Seconds(lifetime.Seconds - age) + " more, the request asks min-fresh " +
               ToDecimal(request.CC_Min_Fresh);
    } else if (alwaysValidate && !request.CC_Only_if_Cached) {
        // Comes last, so it touches only copies that are fresh enough for the request. An
        // only-if-cached request is exempt, as a need would turn its usable copy into Unavailable.
        need = "every answer from the cache is checked with the origin (HeadEnabled)";
    }

    if (need.empty()) {
        if (stale)
            return {Action::Serve, false,
                    "served from the cache, stale: " + freshness + ", the request allows max-stale" +
                        (request.CC_Max_Stale == MaxStaleAny ? std::string() : " " + ToDecimal(request.CC_Max_Stale))};
        return {Action::Serve, false,
                "served from the cache: fresh for " + Seconds(lifetime.Seconds - age) + " more (" + lifetime.Source +
                    ", " + Seconds(age) + " old)"};
    }
    // Must precede the validator test: such a request may not cause traffic to the origin, whether
    // the copy could be validated or not.
    if (request.CC_Only_if_Cached)
        return {Action::Unavailable, false, "not served: only-if-cached, and " + need};
    // A Last-Modified that could not be read is no validator, since there is no date to send.
    const bool validator = !h.ETag.empty() || (h.Last_Modified_Exist && h.Last_Modified != ZeroDate);
    if (!validator)
        return {Action::Forward, !fresh,
                "forwarded: " + need + ", and the copy has no ETag or Last-Modified to validate with"};
    return {Action::Validate, false, "validated: " + need};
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

// Any contradiction makes the copy Stale, full agreement makes it Validated, and too little
// evidence gives NotValidated. ETags are compared exactly here, unlike in ETag_Weak_Match: W/"a"
// against "a" counts as changed.
HeadValidation Head_Answer_Check(const CacheRow& row, const ResponseHeaderRecord& answer, std::string* reason)
{
    std::string why;
    HeadValidation result;
    if (answer.Status_Code != "200") {
        result = HeadValidation::Stale;
        why = "stale: the HEAD validation was answered with status " + answer.Status_Code;
    } else if (!answer.ETag.empty() && answer.ETag != row.ETag) {
        // Also reached when the answer has an ETag and the copy has none; the test below treats a
        // new Last-Modified the same way.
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
        // Every validator of the copy must be in the answer, and there must be at least one. A
        // copy with ETag and Last-Modified whose answer repeats only the ETag is NotValidated.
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
    // The caller may pass null when it needs only the result.
    if (reason)
        *reason = std::move(why);
    return result;
}

} // namespace vp
