#include "http/RequestHeader.h"

#include "http/DiagnosticFile.h"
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

// Characters of a URI scheme: a letter, then letters, digits, "+", "-" or ".".
bool IsScheme(std::string_view s)
{
    if (s.empty() || !((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')))
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    });
}

DateTime ConditionalDate(std::string_view rawValue, std::string_view value)
{
    // A trailing attribute such as "; length=3452" is not part of the date.
    const std::size_t semi = rawValue.find("; ");
    return Gmt_Date_Parse(semi != std::string_view::npos ? rawValue.substr(0, semi) : value);
}

void ApplyCacheControl(RequestHeaderRecord& r, std::string_view value)
{
    for (const CacheDirective& d : CacheControlDirectives(value))
        ApplyCacheDirective(r, d);
}

} // namespace

std::vector<CacheDirective> CacheControlDirectives(std::string_view value)
{
    std::vector<CacheDirective> directives;
    const std::string upper = UpperCase(TrimSpaces(value));
    std::string_view rest = upper;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = TrimSpaces(rest.substr(0, comma));
        const std::size_t eq = piece.find('=');
        CacheDirective d;
        d.name = std::string(piece.substr(0, eq));
        d.argument = eq == std::string_view::npos ? 0 : LeadingNumber(piece.substr(eq + 1));
        directives.push_back(std::move(d));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return directives;
}

void Request_Header_Clear(RequestHeaderRecord& record)
{
    std::string url = std::move(record.Url);
    record = RequestHeaderRecord{};
    record.Url = std::move(url);
}

bool Request_Header_Parse(RequestHeaderRecord& record, std::string_view text, std::size_t cacheRootPathLength,
                          DiagnosticFile* unknown)
{
    const std::size_t lineEnd = text.find(CRLF);
    if (lineEnd == std::string_view::npos)
        return false;
    const std::string_view requestLine = text.substr(0, lineEnd);
    const std::size_t space = requestLine.find(' ');
    if (space == std::string_view::npos)
        return false;
    std::string method = UpperCase(requestLine.substr(0, space));
    if (method != "GET" && method != "POST" && method != "HEAD" && method != "PROPFIND" && method != "OPTION")
        return false;

    Request_Header_Clear(record);
    record.Method = std::move(method);

    const std::size_t sep = requestLine.find("://", space + 1);
    if (sep == std::string_view::npos)
        return false;
    // Only an absolute URI has a scheme here; "/path?u=http://other/" names no other host.
    if (!IsScheme(requestLine.substr(space + 1, sep - space - 1)))
        return false;
    const std::size_t urlEnd = requestLine.find(' ', sep + 3);
    if (urlEnd == std::string_view::npos)
        return false;
    record.Url = std::string(requestLine.substr(sep + 3, urlEnd - sep - 3));

    record.CacheKey = record.Url;
    if (!record.CacheKey.empty() && record.CacheKey.back() == '/')
        record.CacheKey.pop_back();
    if (record.CacheKey.find('/') == std::string::npos)
        record.CacheKey += "/index.htm";
    if (record.CacheKey.size() + cacheRootPathLength > maxCachePathLength)
        return false;

    return ForEachRecordField(text, lineEnd + 2, [&](const RecordField& f) {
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

} // namespace vp
