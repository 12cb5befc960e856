// Comparing header records field by field, and reading back the diagnostic file of unknown
// header lines, for the two header parser fuzz targets.
#pragma once

#include "FuzzSupport.h"
#include "http/RequestHeader.h"
#include "http/ResponseHeader.h"
#include "http/Text.h"

#include <fstream>
#include <sstream>

namespace vp::fuzz {

// A field counts only if it is named in this comparison, so a new record field has to be added
// here before a difference in it can be noticed. The request fuzz target starts both records from
// the same earlier values, which makes fields the parser leaves alone compare equal.
inline bool SameRecord(const RequestHeaderRecord& a, const RequestHeaderRecord& b)
{
    return a.Method == b.Method && a.Url == b.Url && a.CacheKey == b.CacheKey &&
           a.If_Modified_Since_Exist == b.If_Modified_Since_Exist && a.If_Modified_Since == b.If_Modified_Since &&
           a.If_Unmodified_Since_Exist == b.If_Unmodified_Since_Exist &&
           a.If_Unmodified_Since == b.If_Unmodified_Since && a.If_Match == b.If_Match &&
           a.If_None_Match == b.If_None_Match && a.User_Agent == b.User_Agent && a.Host == b.Host &&
           a.CC_No_Cache == b.CC_No_Cache && a.CC_No_Store == b.CC_No_Store && a.CC_Max_Age == b.CC_Max_Age &&
           a.CC_Min_Fresh == b.CC_Min_Fresh && a.CC_Max_Stale == b.CC_Max_Stale &&
           a.CC_No_Transform == b.CC_No_Transform && a.CC_Only_if_Cached == b.CC_Only_if_Cached &&
           a.Head_Probe == b.Head_Probe && a.Head_Probe_Answered == b.Head_Probe_Answered &&
           a.Authorization_Exist == b.Authorization_Exist && a.Pragma_No_Cache == b.Pragma_No_Cache;
}

inline bool SameRecord(const ResponseHeaderRecord& a, const ResponseHeaderRecord& b)
{
    // Goes through every slot, not just the first Set_Cookie_Count, so stale data in an unused
    // slot is a difference too. The bound comes from a alone, so b must have at least as many
    // slots.
    for (std::size_t i = 0; i < a.Set_Cookies.size(); ++i)
        if (a.Set_Cookies[i].Lang != b.Set_Cookies[i].Lang ||
            a.Set_Cookies[i].Expires_Exist != b.Set_Cookies[i].Expires_Exist ||
            a.Set_Cookies[i].Expires != b.Set_Cookies[i].Expires)
            return false;
    return a.Version == b.Version && a.Status_Code == b.Status_Code && a.Reason == b.Reason &&
           a.Date_Exist == b.Date_Exist && a.Date == b.Date && a.Content_Length == b.Content_Length &&
           a.Content_Type == b.Content_Type && a.Proxy_Connection == b.Proxy_Connection && a.ETag == b.ETag &&
           a.Last_Modified_Exist == b.Last_Modified_Exist && a.Last_Modified == b.Last_Modified &&
           a.Server == b.Server && a.Set_Cookie_Count == b.Set_Cookie_Count && a.Expires_Exist == b.Expires_Exist &&
           a.Expires == b.Expires && a.CC_No_Cache == b.CC_No_Cache && a.CC_No_Store == b.CC_No_Store &&
           a.CC_Max_Age == b.CC_Max_Age && a.CC_Min_Fresh == b.CC_Min_Fresh && a.CC_Max_Stale == b.CC_Max_Stale &&
           a.CC_No_Transform == b.CC_No_Transform && a.CC_Only_if_Cached == b.CC_Only_if_Cached && a.Allow == b.Allow &&
           a.Pragma == b.Pragma && a.CC_Private == b.CC_Private && a.Vary == b.Vary &&
           a.Content_Encoding == b.Content_Encoding;
}

inline std::string ReadAll(const std::filesystem::path& path)
{
    // Binary mode keeps CR LF as two bytes on Windows too; CheckDiagnostics depends on seeing
    // both. A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The bytes an entry of the diagnostic file stands for: every \xHH read back.
inline std::string Unescape(std::string_view entry)
{
    // Only upper-case digits count: 'F' gives 15, while 'f' gives -1 and fails the check below.
    const auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    std::string out;
    for (std::size_t i = 0; i < entry.size(); ++i) {
        if (entry[i] == '\\') {
            // Must come before the digits are looked at, since it keeps the indexes up to i + 3
            // inside the entry. A closing "\x4" fails: i is 0, the size 3.
            VP_FUZZ_CHECK(i + 3 < entry.size(), "a cut escape: " + Printable(entry));
            VP_FUZZ_CHECK(entry[i + 1] == 'x' && hex(entry[i + 2]) >= 0 && hex(entry[i + 3]) >= 0,
                          "a backslash that is no escape: " + Printable(entry));
            // "\x0D" becomes 0 * 16 + 13, the CR byte.
            out += static_cast<char>(hex(entry[i + 2]) * 16 + hex(entry[i + 3]));
            // The loop's own step skips the fourth character.
            i += 3;
        } else {
            out += entry[i];
        }
    }
    return out;
}

// Every entry of the diagnostic file is one line ended by CR LF, without other line breaks.
// Read back, and cut at the CR and LF bytes inside it (where some recipients end a line), no
// piece whose name speaks of authorization shows a value. The file is then emptied.
inline void CheckDiagnostics(const std::filesystem::path& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return;
    const std::string content = ReadAll(path);
    // Removed before the checks, so that the next input is judged by its own entries alone.
    std::filesystem::remove(path, ec);
    std::size_t pos = 0;
    while (pos < content.size()) {
        const std::size_t eol = content.find("\r\n", pos);
        VP_FUZZ_CHECK(eol != std::string::npos, "a diagnostic entry without CR LF: " + Printable(content.substr(pos)));
        const std::string_view entry = std::string_view(content).substr(pos, eol - pos);
        // The entry stops at the first CR LF, so what this catches is a lone CR or LF, as in
        // "a\nb".
        VP_FUZZ_CHECK(entry.find_first_of("\r\n") == std::string_view::npos,
                      "a line break inside a diagnostic entry: " + Printable(entry));
        // Comes after the check on raw bytes, because escaped line breaks are allowed and turn
        // into real ones here.
        const std::string line = Unescape(entry);
        std::size_t start = 0;
        // With <=, an empty line still gets one pass; the last cut sets start to size + 1 and ends
        // the loop.
        while (start <= line.size()) {
            std::size_t cut = line.find_first_of("\r\n", start);
            if (cut == std::string::npos)
                cut = line.size();
            const std::string_view piece = std::string_view(line).substr(start, cut - start);
            const std::size_t colon = piece.find(':');
            // Without a colon, npos makes the whole piece the name.
            if (UpperCase(piece.substr(0, colon)).find("AUTH") != std::string::npos) {
                VP_FUZZ_CHECK(colon == std::string_view::npos ? piece == "<hidden>"
                                                              : piece.substr(colon) == ": <hidden>",
                              "a credential reached the diagnostic file: " + Printable(entry));
                // In "Authorization: <hidden>\nabc" the cut is at 23 of 27 bytes, so this fails:
                // the tail could be the rest of the hidden value.
                VP_FUZZ_CHECK(cut == line.size(), "a piece shown behind a hidden one: " + Printable(entry));
            }
            start = cut + 1;
        }
        pos = eol + 2;
    }
}

} // namespace vp::fuzz
