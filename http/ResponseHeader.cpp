// Response_Header_Parse has three outcomes:
// - true, IsHeader false, HeaderLength = length of the text: the text does not begin with
//   "HTTP/", so it is body data; the record is not touched.
// - true, IsHeader true: the text begins with a complete response header, now parsed into
//   the record; HeaderLength counts the header block with its CR LF CR LF, so the body
//   starts at that offset.
// - false: the text begins with "HTTP/" but no complete, well-formed header could be read;
//   IsHeader tells whether the status line had been accepted (and the record reset).
#include "http/ResponseHeader.h"

#include "http/DiagnosticFile.h"
#include "http/RequestHeader.h"
#include "http/Text.h"

#include <algorithm>
#include <array>

namespace vp {

namespace {

// Names the response parser knows but keeps nothing of (VARY is read below).
constexpr std::array<std::string_view, 40> acceptedNames{
    "ACCEPT-RANGES",
    "PAGE-COMPLETION-STATUS",
    "MICROSOFTOFFICEWEBSERVER",
    "LEVEL",
    "X-PAD",
    "LOCATION",
    "X-POWERED-BY",
    "X-N",
    "WWW-AUTHENTICATE",
    "VIA",
    "P3P",
    "X-SERVER-NAME",
    "S",
    "X-ASPNET-VERSION",
    "CONTENT-RANGE",
    "X-C",
    "XSERVER",
    "R",
    "CONTENT-LOCATION",
    "X-CACHE",
    "X-CACHE-LOOKUP",
    "PICS-LABEL",
    "PPSERVER",
    "NNCOECTION",
    "X-AMZ-ID-1",
    "X-AMZ-ID-2",
    "CNEONCTION",
    "STATUS_CODE",
    "X-TRACEID",
    "CONNECTION",
    "MIME-VERSION",
    "X-WRCACHESTATE",
    "X-PBY",
    "EDGE-CONTROL",
    "TK2CHNLWBA10",
    "D-TYPE",
    "X-JUNK",
    "X-SQUID-ERROR",
    "CONTENT-DISPOSITION",
    // Credentials are not logged, not even hidden.
    "PROXY-AUTHORIZATION",
};

constexpr std::int16_t maxSetCookies = 10; // later lines all land in the last entry

bool ReadResponseRecord(ResponseHeaderRecord& record, const HeaderFields& fields, bool asWritten, bool& IsHeader,
                        DiagnosticFile* unknown);

void ApplyCacheControl(ResponseHeaderRecord& r, std::string_view value)
{
    for (const CacheDirective& d : CacheControlDirectives(value)) {
        if (ApplyCacheDirective(r, d))
            continue;
        if (d.name == "PRIVATE")
            r.CC_Private = true;
        else if (d.name == "PUBLIC")
            r.CC_Public = true;
        else if (d.name == "MUST-REVALIDATE")
            r.CC_Must_Revalidate = true;
        else if (d.name == "PROXY-REVALIDATE")
            r.CC_Proxy_Revalidate = true;
        else if (d.name == "S-MAXAGE" && r.CC_S_Maxage < 0)
            r.CC_S_Maxage = d.argument;
    }
}

// Age: delta-seconds; of a list the first member; anything else is ignored (RFC 9111 5.1).
std::int32_t AgeValue(std::string_view value)
{
    value = TrimBlanks(value.substr(0, value.find(',')));
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    return LeadingNumber(value);
}

// Only the first attribute behind the cookie's own name and value is examined.
void RecordSetCookie(ResponseHeaderRecord& r, std::string_view rawValue)
{
    if (r.Set_Cookie_Count < maxSetCookies)
        ++r.Set_Cookie_Count;
    SetCookieInfo& info = r.Set_Cookies[static_cast<std::size_t>(r.Set_Cookie_Count)];
    const std::size_t semi = rawValue.find("; ");
    if (semi == std::string_view::npos) {
        info.Expires = UnsetDate;
        info.Expires_Exist = false;
        return;
    }
    const std::string_view attribute = rawValue.substr(semi + 2);
    if (IStartsWith(attribute, "LANG="))
        info.Lang = std::string(attribute.substr(5));
    if (IStartsWith(attribute, "EXPIRES=")) {
        info.Expires = Gmt_Date_Parse(attribute.substr(8, 29));
        info.Expires_Exist = true;
    } else {
        info.Expires = UnsetDate;
        info.Expires_Exist = false;
    }
}

// Several lines of a list field make one list.
void AppendListValue(std::string& list, std::string_view value)
{
    if (value.empty())
        return;
    if (!list.empty())
        list += ", ";
    list += value;
}

} // namespace

void Response_Header_Clear(ResponseHeaderRecord& record)
{
    std::string version = std::move(record.Version);
    std::string status = std::move(record.Status_Code);
    std::string reason = std::move(record.Reason);
    record = ResponseHeaderRecord{};
    record.Version = std::move(version);
    record.Status_Code = std::move(status);
    record.Reason = std::move(reason);
}

bool Response_Header_Parse(ResponseHeaderRecord& record, std::string_view text, bool& IsHeader,
                           std::int32_t& HeaderLength, DiagnosticFile* unknown)
{
    IsHeader = false;
    HeaderLength = ClampToInt32(static_cast<std::int64_t>(text.size()));
    if (text.substr(0, 5) != "HTTP/")
        return true;
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return false;
    HeaderLength = ClampToInt32(static_cast<std::int64_t>(end + 4));
    return ReadResponseRecord(record, HeaderFields(text.substr(0, end + 2)), true, IsHeader, unknown);
}

bool Response_Header_Parse(ResponseHeaderRecord& record, const HeaderFields& fields, bool& IsHeader,
                           DiagnosticFile* unknown)
{
    return ReadResponseRecord(record, fields, false, IsHeader, unknown);
}

namespace {

bool ReadResponseRecord(ResponseHeaderRecord& record, const HeaderFields& fields, bool asWritten, bool& IsHeader,
                        DiagnosticFile* unknown)
{
    IsHeader = false;
    if (fields.StartLineEnding() != CRLF)
        return false;
    const std::string_view statusLine = fields.StartLine();
    if (statusLine.substr(0, 5) != "HTTP/")
        return false;
    const std::size_t space = statusLine.find(' ');
    if (space == std::string_view::npos)
        return false;
    record.Version = std::string(statusLine.substr(0, space));
    const std::size_t second = statusLine.find(' ', space + 1);
    if (second == std::string_view::npos) {
        record.Status_Code = std::string(statusLine.substr(space + 1));
        record.Reason.clear();
    } else {
        record.Status_Code = std::string(statusLine.substr(space + 1, second - space - 1));
        record.Reason = std::string(statusLine.substr(second + 1));
    }
    IsHeader = true;
    Response_Header_Clear(record);

    return ForEachRecordField(fields, asWritten, [&](const RecordField& f) {
        const std::string& name = f.name;
        const std::string_view value = f.value;
        if (name == "DATE") {
            record.Date_Exist = true;
            record.Date = Gmt_Date_Parse(value);
        } else if (name == "CONTENT-LENGTH") {
            record.Content_Length = LeadingNumber(value);
        } else if (name == "CONTENT-TYPE") {
            record.Content_Type = std::string(value);
        } else if (name == "PROXY-CONNECTION") {
            record.Proxy_Connection = std::string(value);
        } else if (name == "ETAG") {
            record.ETag = std::string(value);
        } else if (name == "LAST-MODIFIED") {
            record.Last_Modified_Exist = true;
            record.Last_Modified = Gmt_Date_Parse(value);
        } else if (name == "SERVER") {
            record.Server = std::string(value);
        } else if (name == "SET-COOKIE") {
            RecordSetCookie(record, f.rawValue);
        } else if (name == "EXPIRES") {
            record.Expires_Exist = true;
            record.Expires = Gmt_Date_Parse(value);
        } else if (name == "CACHE-CONTROL") {
            record.Cache_Control_Exist = true;
            ApplyCacheControl(record, value);
        } else if (name == "AGE") {
            if (record.Age < 0)
                record.Age = AgeValue(value);
        } else if (name == "ALLOW") {
            record.Allow = std::string(value);
        } else if (name == "PRAGMA") {
            record.Pragma = std::string(value);
        } else if (name == "VARY") {
            AppendListValue(record.Vary, value);
        } else if (std::find(acceptedNames.begin(), acceptedNames.end(), name) == acceptedNames.end()) {
            // Recorded for the storing rules, yet outside the logged vocabulary.
            if (name == "CONTENT-ENCODING")
                AppendListValue(record.Content_Encoding, value);
            if (name != "AUTHORIZATION" && unknown)
                unknown->AppendHeaderLine(f.line);
        }
    });
}

} // namespace

} // namespace vp
