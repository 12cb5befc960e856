// The request header record of a slot: what the cache needs to know about the request
// whose response the slot is relaying.
#pragma once

#include "http/HeaderFields.h"
#include "http/HttpDate.h"
#include "http/Text.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vp {

class DiagnosticFile;

struct RequestHeaderRecord {
    std::string Method; // "GET", "POST", "HEAD", "PROPFIND" or "OPTION"
    std::string Url;    // request target without its scheme and user information: host[:port]/path?query
    std::string CacheKey;
    bool If_Modified_Since_Exist = false;
    DateTime If_Modified_Since = UnsetDate;
    bool If_Unmodified_Since_Exist = false;
    DateTime If_Unmodified_Since = UnsetDate;
    std::string If_Match;
    std::string If_None_Match;
    std::string User_Agent;
    std::string Host;
    bool CC_No_Cache = false;
    bool CC_No_Store = false;
    std::int32_t CC_Max_Age = -1;
    std::int32_t CC_Min_Fresh = -1;
    std::int32_t CC_Max_Stale = -1; // MaxStaleAny for "max-stale" without a value
    bool CC_No_Transform = false;
    bool CC_Only_if_Cached = false;
    std::string Head_Probe;          // "HEAD" once the proxy sent its own validation request
    std::string Head_Probe_Answered; // "HEAD" once the answer to it has been taken
    // Beyond the cache's vocabulary, read by the cache's storing rules.
    bool Authorization_Exist = false; // an Authorization line was present
    bool Pragma_No_Cache = false;     // Pragma: no-cache
    bool Cache_Control_Exist = false; // a Cache-Control line was present (Pragma is then ignored)
};

// "max-stale" without a value: any staleness is accepted (RFC 9111 5.2.1.2).
inline constexpr std::int32_t MaxStaleAny = 2147483647;

void Request_Header_Clear(RequestHeaderRecord& record);

// One directive of a Cache-Control value: its name upper-cased, and the number its argument
// begins with (0 when it has no "=" or the argument is not a number).
struct CacheDirective {
    std::string name;
    std::int32_t argument = 0;
    bool hasArgument = false; // the directive had an "="
};

// Splits a Cache-Control value at every ",", as both header records read it: the value is
// upper-cased, each piece trimmed of spaces, the name is the piece up to its first "=".
std::vector<CacheDirective> CacheControlDirectives(std::string_view value);

// One field as the header records read it: its line must end in CR LF and hold ": ".
struct RecordField {
    std::string name;          // upper-cased, all of the line before its first ": "
    std::string_view rawValue; // everything after the first ": " of its line
    std::string_view value;    // blanks trimmed
    std::string_view line;     // as written, without its line end
    std::string setLine;       // the line of a field set by a rewrite, which `line` shows
};

// Calls `take` for each field of `fields` but a last one whose line does not end (the last bytes
// of a block still arriving), which is not read. False when a field's line has no ": ".
// With `asWritten` a field with blanks before its colon is read by its line as written ("Host :"
// names "HOST "); without, every field is read as Serialize writes it.
template <typename Take> bool ForEachRecordField(const HeaderFields& fields, bool asWritten, Take&& take)
{
    for (const HeaderField& field : fields.Fields()) {
        RecordField f;
        const HeaderFlaws rewritten = asWritten ? FlawObsFold : FlawObsFold | FlawBlankBeforeColon;
        if (field.written.empty() || (field.flaws & rewritten) != 0) {
            // A field set by a rewrite, or one Serialize writes anew: read as "name: value".
            f.name = UpperCase(field.name);
            f.setLine = field.name + ": " + field.value;
            f.line = f.setLine;
            f.rawValue = f.line.substr(field.name.size() + 2);
            f.value = TrimBlanks(f.rawValue);
            take(f);
            continue;
        }
        const std::string_view written = field.written;
        const std::size_t eol = written.find_first_of("\r\n");
        // Only the last line can be unfinished: Serialize ends any other.
        if (eol == std::string_view::npos && &field == &fields.Fields().back())
            return true;
        f.line = written.substr(0, eol);
        const std::size_t colon = f.line.find(": ");
        if (colon == std::string_view::npos)
            return false;
        f.name = UpperCase(f.line.substr(0, colon)); // the record's rule: the name ends at ": "
        f.rawValue = f.line.substr(colon + 2);
        f.value = field.value;
        take(f);
    }
    return true;
}

// Keeps a directive that both kinds of header record hold in `r`; false for any other.
template <typename Record> bool ApplyCacheDirective(Record& r, const CacheDirective& d)
{
    if (d.name == "NO-CACHE")
        r.CC_No_Cache = true;
    else if (d.name == "NO-STORE")
        r.CC_No_Store = true;
    else if (d.name == "MAX-AGE")
        r.CC_Max_Age = d.argument;
    else if (d.name == "MIN-FRESH")
        r.CC_Min_Fresh = d.argument;
    else if (d.name == "MAX-STALE")
        r.CC_Max_Stale = d.hasArgument ? d.argument : MaxStaleAny;
    else if (d.name == "NO-TRANSFORM")
        r.CC_No_Transform = true;
    else if (d.name == "ONLY-IF-CACHED")
        r.CC_Only_if_Cached = true;
    else
        return false;
    return true;
}

// Parses the request text (request line, header lines, empty line, maybe a body).
// True when the request line was accepted and all header lines were read. Unknown header
// lines go to `unknown` (may be null); Authorization and Proxy-Authorization lines never do.
// cacheRootPathLength is the length of the cache root text. Methods compare case-sensitively.
// The target is read by ParseRequestTarget and must be an absolute http URI (an origin-form
// target such as "/r?u=http://other/" is refused, so it can never be stored under another
// host's key); Url is its authority (port 80 left out) and path.
bool Request_Header_Parse(RequestHeaderRecord& record, std::string_view text, std::size_t cacheRootPathLength,
                          DiagnosticFile* unknown);
// The same, from the fields of a header already read (as its rewrites left them), each read as
// Serialize writes it; its request line must have ended in CR LF.
bool Request_Header_Parse(RequestHeaderRecord& record, const HeaderFields& fields, std::size_t cacheRootPathLength,
                          DiagnosticFile* unknown);

} // namespace vp
