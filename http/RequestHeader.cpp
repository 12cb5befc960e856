/*
 * Turns a request header into the record the cache works from, and splits Cache-Control values
 * into directives. Both parse overloads end in ReadRequestRecord, which checks the request line,
 * clears the record, derives Url and then CacheKey from the absolute target, and last walks the
 * header fields. The record is filled in place, so after a false result it may be untouched or
 * partly written and does not describe a whole request.
 */
#include "http/RequestHeader.h"

#include "http/DiagnosticFile.h"
#include "http/RequestTarget.h"
#include "http/Text.h"

#include <algorithm>
#include <array>

namespace vp {

namespace {

// Names the request parser knows but keeps nothing of.
constexpr std::array<std::string_view, 12> acceptedNames{
    "ACCEPT",   "X-FLASH-VERSION", "REFERER",      "ACCEPT-LANGUAGE", "UA-CPU", "PROXY-CONNECTION",
    "IF-RANGE", "COOKIE",          "CONTENT-TYPE", "CONTENT-LENGTH",  "RANGE",  "UNLESS-MODIFIED-SINCE"};

constexpr std::size_t maxCachePathLength = 255; // cache root plus key, a file system limit

// Cuts at the first "; " of the untrimmed value, so "Sat, 29 Oct 1994 19:43:31 GMT; length=3452"
// is parsed up to "GMT"; without that separator the trimmed value is parsed whole.
DateTime ConditionalDate(std::string_view rawValue, std::string_view value)
{
    // A trailing attribute such as "; length=3452" is not part of the date.
    const std::size_t semi = rawValue.find("; ");
    return Gmt_Date_Parse(semi != std::string_view::npos ? rawValue.substr(0, semi) : value);
}

bool ReadRequestRecord(RequestHeaderRecord& record, const HeaderFields& fields, bool asWritten,
                       std::size_t cacheRootPathLength, DiagnosticFile* unknown);

// Directives that ApplyCacheDirective does not know are dropped, since its result is ignored. When
// one is repeated, the later number wins.
void ApplyCacheControl(RequestHeaderRecord& r, std::string_view value)
{
    for (const CacheDirective& d : CacheControlDirectives(value))
        ApplyCacheDirective(r, d);
}

} // namespace

// For max-age="60", no-store this gives MAX-AGE with argument 60, then NO-STORE without one. An
// empty value still gives one directive, with an empty name, which matches nothing.
std::vector<CacheDirective> CacheControlDirectives(std::string_view value)
{
    std::vector<CacheDirective> directives;
    const std::string upper = UpperCase(TrimSpaces(value));
    // A view into `upper`, so names and arguments must be read out before that string goes away.
    std::string_view rest = upper;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = TrimSpaces(rest.substr(0, comma));
        const std::size_t eq = piece.find('=');
        CacheDirective d;
        d.name = std::string(piece.substr(0, eq));
        d.hasArgument = eq != std::string_view::npos;
        if (d.hasArgument) {
            // A recipient takes the quoted form of a number as well (RFC 9111 5.2).
            std::string_view argument = TrimSpaces(piece.substr(eq + 1));
            // The length check keeps a lone quote mark from counting as both the opening and the
            // closing one.
            if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"')
                argument = argument.substr(1, argument.size() - 2);
            d.argument = LeadingNumber(argument);
        }
        directives.push_back(std::move(d));
        // The last piece must leave here: npos + 1 wraps to 0, so the step below would remove
        // nothing and the loop would not end.
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return directives;
}

void Request_Header_Clear(RequestHeaderRecord& record)
{
    // Url is moved out first because the assignment resets every field; it alone survives.
    std::string url = std::move(record.Url);
    record = RequestHeaderRecord{};
    record.Url = std::move(url);
}

bool Request_Header_Parse(RequestHeaderRecord& record, std::string_view text, std::size_t cacheRootPathLength,
                          DiagnosticFile* unknown)
{
    return ReadRequestRecord(record, HeaderFields(text), true, cacheRootPathLength, unknown);
}

bool Request_Header_Parse(RequestHeaderRecord& record, const HeaderFields& fields, std::size_t cacheRootPathLength,
                          DiagnosticFile* unknown)
{
    return ReadRequestRecord(record, fields, false, cacheRootPathLength, unknown);
}

namespace {

bool ReadRequestRecord(RequestHeaderRecord& record, const HeaderFields& fields, bool asWritten,
                       std::size_t cacheRootPathLength, DiagnosticFile* unknown)
{
    if (fields.StartLineEnding() != CRLF)
        return false;
    const std::string_view requestLine = fields.StartLine();
    const std::size_t space = requestLine.find(' ');
    if (space == std::string_view::npos)
        return false;
    // Methods are case-sensitive (RFC 9110 section 9.1): "get" is a method of its own, unknown here.
    const std::string_view method = requestLine.substr(0, space);
    if (method != "GET" && method != "POST" && method != "HEAD" && method != "PROPFIND" && method != "OPTION")
        return false;

    // Up to here a refusal leaves the record as it was. From here on the old fields are gone, but
    // Url stays the previous one until the new target is accepted.
    Request_Header_Clear(record);
    record.Method = std::string(method);

    // The key is read by the same rules as the destination: only an absolute URI names its
    // host here ("/path?u=http://other/" names none), and its user information is never part of it.
    const RequestLine line = SplitRequestLine(requestLine);
    if (!line.ok)
        return false;
    const RequestTarget target = ParseRequestTarget(line.method, line.target, std::nullopt);
    if (!target.ok || target.form != TargetForm::Absolute)
        return false;
    record.Url = target.Authority() + target.path;

    record.CacheKey = record.Url;
    // "example.com/" becomes "example.com" and then, having no slash left,
    // "example.com/index.htm"; "example.com/a/" becomes "example.com/a". Url keeps its slash.
    if (!record.CacheKey.empty() && record.CacheKey.back() == '/')
        record.CacheKey.pop_back();
    if (record.CacheKey.find('/') == std::string::npos)
        record.CacheKey += "/index.htm";
    // With a root of 40 characters, a key of 215 still passes and one of 216 is refused.
    if (record.CacheKey.size() + cacheRootPathLength > maxCachePathLength)
        return false;

    // Names arrive upper-cased, so the literals here must be upper case too. The views may point
    // into `f`, which lasts for one call, hence the string copies. A line without ": " ends the
    // walk with false, after earlier fields were stored.
    return ForEachRecordField(fields, asWritten, [&](const RecordField& f) {
        const std::string& name = f.name;
        const std::string_view value = f.value;
        if (name == "IF-MODIFIED-SINCE") {
            record.If_Modified_Since_Exist = true;
            record.If_Modified_Since = ConditionalDate(f.rawValue, value);
        } else if (name == "IF-UNMODIFIED-SINCE") {
            record.If_Unmodified_Since_Exist = true;
            record.If_Unmodified_Since = ConditionalDate(f.rawValue, value);
        } else if (name == "IF-MATCH") {
            record.If_Match = std::string(value);
        } else if (name == "IF-NONE-MATCH") {
            record.If_None_Match = std::string(value);
        } else if (name == "USER-AGENT") {
            record.User_Agent = std::string(value);
        } else if (name == "HOST") {
            record.Host = std::string(value);
        } else if (name == "CACHE-CONTROL") {
            // Set even when no directive is recognised. Several Cache-Control lines add up in the
            // same record.
            record.Cache_Control_Exist = true;
            ApplyCacheControl(record, value);
        } else if (name == "PRAGMA") {
            if (IFind(value, "no-cache") != std::string_view::npos)
                record.Pragma_No_Cache = true;
        } else if (name == "AUTHORIZATION") {
            record.Authorization_Exist = true;
        } else if (std::find(acceptedNames.begin(), acceptedNames.end(), name) == acceptedNames.end()) {
            // Credentials never reach the diagnostic file, not even hidden.
            if (name != "PROXY-AUTHORIZATION" && unknown)
                unknown->AppendHeaderLine(f.line);
        }
    });
}

} // namespace

} // namespace vp
