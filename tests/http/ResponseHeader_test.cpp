/*
 * Runs Response_Header_Parse over pieces of a server's answer and looks at its three results and
 * at the record it fills. A piece may be body data, an unfinished header, or a header with or
 * without body behind it. Many tests start from a record that already holds values, because the
 * record is used again for one answer after another: a new header must clear it and body data must
 * leave it alone. The last test also passes a DiagnosticFile and reads back which lines were noted
 * there.
 */
#include "http/DiagnosticFile.h"
#include "http/ResponseHeader.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace vp {
namespace {

// Gives values that no test header contains, so a field that was wrongly kept or wrongly cleared
// shows at once.
ResponseHeaderRecord Previous()
{
    ResponseHeaderRecord r;
    r.Version = "HTTP/1.0";
    r.Status_Code = "999";
    r.Reason = "Old";
    r.Server = "old";
    r.Set_Cookie_Count = 2;
    r.CC_Private = true;
    r.Vary = "Old";
    return r;
}

// Collects the return value and both output arguments, so a test can check them side by side.
struct Outcome {
    bool result;
    bool isHeader;
    std::int32_t headerLength;
};

// Most tests pass no file for unknown lines; the parser must accept the null pointer.
Outcome Parse(ResponseHeaderRecord& r, std::string_view text, DiagnosticFile* unknown = nullptr)
{
    // The start values are chosen to be noticed: no expected length is negative, so -7 shows that
    // the length was not written, and isHeader starts as true, so body data passes only if the
    // parser sets it to false.
    Outcome o{false, true, -7};
    o.result = Response_Header_Parse(r, text, o.isHeader, o.headerLength, unknown);
    return o;
}

TEST(ResponseHeaderParse, OutcomesOfThePieceKinds)
{
    // 30 bytes: 17 for the status line, 11 for the Server line and 2 for the empty line, each with
    // its CR LF.
    const std::string header = "HTTP/1.1 200 OK\r\nServer: s\r\n\r\n";
    const struct {
        const char* name;
        std::string text;
        bool result, isHeader;
        // For a complete header this is its size including the empty line, so the body starts
        // there. For body data and for a piece that fails here it is the size of the whole piece:
        // "<html>hello</html>" gives 18.
        std::int32_t headerLength;
        // Says whether the record was filled anew. A header without its empty line gives false and
        // must leave the old values standing.
        bool touched;
    } cases[] = {
        {"html_body", "<html>hello</html>", true, false, 18, false},
        {"lower_case_status_is_body", "http/1.1 200 OK\r\n\r\n", true, false, 19, false},
        {"empty", "", true, false, 0, false},
        {"incomplete_header", "HTTP/1.1 200 OK\r\nServer: s\r\n", false, false, 28, false},
        {"no_space_in_status_line", "HTTP/1.1\r\n\r\n", false, false, 12, false},
        {"header_only", header, true, true, static_cast<std::int32_t>(header.size()), true},
        {"header_and_body", header + std::string(100, 'b'), true, true, static_cast<std::int32_t>(header.size()), true},
        {"body_holds_empty_line", header + "x\r\n\r\ny", true, true, static_cast<std::int32_t>(header.size()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseHeaderRecord r = Previous();
        const Outcome o = Parse(r, c.text);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.isHeader, c.isHeader);
        EXPECT_EQ(o.headerLength, c.headerLength);
        EXPECT_EQ(r.Server, c.touched ? "s" : "old");
        EXPECT_EQ(r.Status_Code, c.touched ? "200" : "999");
        // The header has no Set-Cookie line, so a filled record counts 0 and not the 2 from
        // before.
        EXPECT_EQ(r.Set_Cookie_Count, c.touched ? 0 : 2);
    }
}

TEST(ResponseHeaderParse, StatusLineParts)
{
    const struct {
        // The code ends at the second space and the reason is all that follows, with its blanks
        // kept: "404 Not  Found " gives "Not  Found ". With no second space, or nothing behind it,
        // the reason is empty.
        std::string_view line, version, code, reason;
    } cases[] = {
        {"HTTP/1.0 304 Not Modified", "HTTP/1.0", "304", "Not Modified"},
        {"HTTP/1.1 200", "HTTP/1.1", "200", ""},
        {"HTTP/1.1 404 Not  Found ", "HTTP/1.1", "404", "Not  Found "},
        {"HTTP/1.1 200 ", "HTTP/1.1", "200", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ResponseHeaderRecord r = Previous();
        const Outcome o = Parse(r, std::string(c.line) + "\r\n\r\n");
        EXPECT_TRUE(o.result);
        EXPECT_TRUE(o.isHeader);
        EXPECT_EQ(r.Version, c.version);
        EXPECT_EQ(r.Status_Code, c.code);
        EXPECT_EQ(r.Reason, c.reason);
        // These headers consist of a status line alone, so what Previous() had put into the other
        // fields must be gone.
        EXPECT_EQ(r.Server, "");
        EXPECT_FALSE(r.CC_Private);
        EXPECT_EQ(r.Vary, "");
    }
}

TEST(ResponseHeaderParse, ALineWithoutColonSpaceFailsAfterTheStatusLine)
{
    ResponseHeaderRecord r = Previous();
    // "Location:/x" lacks the space after its colon. Parsing stops there, so Server, which stands
    // before it, is stored and ETag, which stands after it, is not.
    const Outcome o = Parse(r, "HTTP/1.1 302 Found\r\nServer: s\r\nLocation:/x\r\nETag: \"e\"\r\n\r\n");
    EXPECT_FALSE(o.result);
    // False with isHeader true tells this failure from an unfinished header, and the record is
    // already partly overwritten by then.
    EXPECT_TRUE(o.isHeader);
    EXPECT_EQ(r.Status_Code, "302");
    EXPECT_EQ(r.Server, "s");
    EXPECT_EQ(r.ETag, "");
}

TEST(ResponseHeaderParse, ReadsTheRecognisedLines)
{
    ResponseHeaderRecord r;
    const Outcome o = Parse(r, "HTTP/1.1 200 OK\r\n"
                               "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                               "Content-Length:   1234  \r\n"
                               "Content-Type: text/html; charset=latin1\r\n"
                               "Proxy-Connection: keep-alive\r\n"
                               "ETag: \"abc\"\r\n"
                               "Last-Modified: Sat, 29 Oct 2005 19:43:31 GMT\r\n"
                               "Server: Apache\r\n"
                               "Expires: 0\r\n"
                               "Allow: GET, HEAD\r\n"
                               "Pragma: no-cache\r\n"
                               "Cache-Control: private, max-age=600\r\n"
                               "Vary: Accept-Encoding\r\n"
                               "vary: User-Agent, Cookie\r\n"
                               "Content-Encoding: gzip\r\n"
                               "\r\n");
    ASSERT_TRUE(o.result);
    EXPECT_TRUE(r.Date_Exist);
    EXPECT_EQ(r.Date, MakeDateTime(1994, 11, 6, 8, 49, 37));
    // The blanks on both sides of the number do not count.
    EXPECT_EQ(r.Content_Length, 1234);
    EXPECT_EQ(r.Content_Type, "text/html; charset=latin1");
    EXPECT_EQ(r.Proxy_Connection, "keep-alive");
    EXPECT_EQ(r.ETag, "\"abc\"");
    EXPECT_TRUE(r.Last_Modified_Exist);
    EXPECT_EQ(r.Last_Modified, MakeDateTime(2005, 10, 29, 19, 43, 31));
    EXPECT_EQ(r.Server, "Apache");
    EXPECT_TRUE(r.Expires_Exist);
    EXPECT_EQ(r.Expires, ZeroDate); // unreadable: already expired
    EXPECT_EQ(r.Allow, "GET, HEAD");
    EXPECT_EQ(r.Pragma, "no-cache");
    EXPECT_EQ(r.CC_Max_Age, 600);
    EXPECT_TRUE(r.CC_Private);
    // Directives that the line did not name stay at their defaults: false for the flags and -1 for
    // a number, so that 0 remains a value a server can send.
    EXPECT_FALSE(r.CC_No_Cache);
    EXPECT_FALSE(r.CC_No_Store);
    EXPECT_EQ(r.CC_Min_Fresh, -1);
    // Two Vary lines are joined with ", " in the order they came, and the second is found although
    // its name is in lower case.
    EXPECT_EQ(r.Vary, "Accept-Encoding, User-Agent, Cookie");
    EXPECT_EQ(r.Content_Encoding, "gzip");
}

TEST(ResponseHeaderParse, ContentLengthNumbers)
{
    // Digits are read up to the first other character, so "12abc" gives 12 and "abc" gives 0. A
    // number too big for 32 bits becomes the largest one instead of wrapping round, and a minus
    // sign is kept.
    const struct {
        std::string_view value;
        std::int32_t expected;
    } cases[] = {
        {"0", 0}, {"abc", 0}, {"12abc", 12}, {"99999999999", std::numeric_limits<std::int32_t>::max()}, {"-5", -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ResponseHeaderRecord r;
        ASSERT_TRUE(Parse(r, "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(c.value) + "\r\n\r\n").result);
        EXPECT_EQ(r.Content_Length, c.expected);
    }
}

// The day is padded to two digits to keep the date at 29 characters, the length the parser reads.
// Each date says "Sun" whatever the day, so the tests also show that the weekday need not fit.
std::string CookieExpiry(int day)
{
    return "Set-Cookie: id=" + std::to_string(day) + "; expires=Sun, " + (day < 10 ? "0" : "") + std::to_string(day) +
           "-Nov-1994 08:49:37 GMT; path=/\r\n";
}

TEST(ResponseHeaderParse, SetCookieEntries)
{
    std::string text = "HTTP/1.1 200 OK\r\n";
    for (int day = 1; day <= 12; ++day)
        text += CookieExpiry(day);
    ResponseHeaderRecord r;
    ASSERT_TRUE(Parse(r, text + "\r\n").result);
    EXPECT_EQ(r.Set_Cookie_Count, 10);
    for (int n = 1; n <= 9; ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(r.Set_Cookies[static_cast<std::size_t>(n)].Expires_Exist);
        EXPECT_EQ(r.Set_Cookies[static_cast<std::size_t>(n)].Expires, MakeDateTime(1994, 11, n, 8, 49, 37));
    }
    EXPECT_EQ(r.Set_Cookies[10].Expires, MakeDateTime(1994, 11, 12, 8, 49, 37)); // the last line wins

    // The attribute is looked for directly after the first name=value pair: with "path=/" in
    // between, expires is not found. A missing date stays UnsetDate, while one that is there but
    // unreadable becomes ZeroDate.
    const struct {
        const char* line;
        bool expiresExist;
        DateTime expires;
        std::string_view lang;
    } cases[] = {
        {"Set-Cookie: a=1; EXPIRES=Sun, 06 Nov 1994 08:49:37 GMT", true, MakeDateTime(1994, 11, 6, 8, 49, 37), ""},
        {"Set-Cookie: a=1; path=/; expires=Sun, 06 Nov 1994 08:49:37 GMT", false, UnsetDate, ""},
        {"Set-Cookie: a=1; expires=Sunday, 06-Nov-94 08:49:37 GMT", true, ZeroDate, ""}, // 29 characters only
        {"Set-Cookie: a=1; lang=en-US", false, UnsetDate, "en-US"},
        {"Set-Cookie: a=1", false, UnsetDate, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ResponseHeaderRecord one;
        ASSERT_TRUE(Parse(one, "HTTP/1.1 200 OK\r\n" + std::string(c.line) + "\r\n\r\n").result);
        EXPECT_EQ(one.Set_Cookie_Count, 1);
        EXPECT_EQ(one.Set_Cookies[1].Expires_Exist, c.expiresExist);
        EXPECT_EQ(one.Set_Cookies[1].Expires, c.expires);
        EXPECT_EQ(one.Set_Cookies[1].Lang, c.lang);
    }
}

TEST(ResponseHeaderParse, ANewHeaderResetsTheRecord)
{
    ResponseHeaderRecord r;
    ASSERT_TRUE(Parse(r, "HTTP/1.1 200 OK\r\n" + CookieExpiry(3) +
                             "ETag: \"e\"\r\nExpires: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                             "Cache-Control: no-store, private\r\n"
                             "Vary: Cookie\r\nContent-Encoding: br\r\nContent-Length: 7\r\n\r\n")
                    .result);
    // Body data leaves it as it is.
    ASSERT_TRUE(Parse(r, "HTTP body? no: <p>").result);
    // That piece starts with "HTTP" but without the slash. Taken for a header it would have
    // failed, having no empty line; it passed as body, and the record kept its ETag.
    EXPECT_EQ(r.ETag, "\"e\"");

    ASSERT_TRUE(Parse(r, "HTTP/1.1 304 Not Modified\r\nServer: s\r\n\r\n").result);
    EXPECT_EQ(r.Status_Code, "304");
    EXPECT_EQ(r.ETag, "");
    EXPECT_EQ(r.Set_Cookie_Count, 0);
    // Setting the count to 0 is not enough: the old entry itself must be emptied, or its expiry
    // could show up under a later cookie.
    EXPECT_FALSE(r.Set_Cookies[1].Expires_Exist);
    EXPECT_FALSE(r.Expires_Exist);
    EXPECT_EQ(r.Expires, UnsetDate);
    EXPECT_FALSE(r.CC_No_Store);
    EXPECT_FALSE(r.CC_Private);
    EXPECT_EQ(r.Vary, "");
    EXPECT_EQ(r.Content_Encoding, "");
    EXPECT_EQ(r.Content_Length, 0);
}

TEST(ResponseHeaderParse, LogsUnknownLines)
{
    test::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    // Lines the parser does not recognise are written here in the order they arrive.
    DiagnosticFile unknown(folder.File("OR_Response_Get_UNKNOWN.txt"));
    ResponseHeaderRecord r;
    ASSERT_TRUE(Parse(r,
                      "HTTP/1.1 200 OK\r\n"
                      "Keep-Alive: timeout=15\r\n"
                      "Cache-Control: private\r\n"
                      "Vary: *\r\n"
                      "Connection: close\r\n"
                      "Content-Encoding: gzip\r\n"
                      "X-Auth-Token: abc\r\n"
                      "Set-Cookie2: x=1\r\n"
                      "Transfer-Encoding: chunked\r\n"
                      "\r\n",
                      &unknown)
                    .result);
    // The file is read back while the DiagnosticFile is still open, so what it may hold back must
    // be written out first.
    unknown.Flush();
    // Cache-Control, Vary and Connection are known and not noted. Values that may carry
    // credentials are replaced by "<hidden>", with the name kept.
    EXPECT_EQ(test::ReadFile(unknown.Path()), "Keep-Alive: timeout=15\r\n"
                                              "Content-Encoding: gzip\r\n"
                                              "X-Auth-Token: <hidden>\r\n"
                                              "Set-Cookie2: <hidden>\r\n"
                                              "Transfer-Encoding: chunked\r\n");
    // Content-Encoding is both noted and stored; being in the file does not mean that the line was
    // ignored.
    EXPECT_EQ(r.Content_Encoding, "gzip");
    EXPECT_EQ(r.Vary, "*");
}

} // namespace
} // namespace vp
