/*
 * Pins the exact bytes of the proxy's own status answers. A few tests spell out whole answers, and
 * the others build on them by comparing one builder with another, by taking an answer apart to
 * check its framing, or by feeding in text that needs cleaning. The date is passed in rather than
 * read from a clock, which is what makes byte-for-byte comparison possible. The tests share
 * nothing but that date, so they can run in any order.
 */
#include "status/StatusResponse.h"

#include <gtest/gtest.h>
#include <string>

namespace vp {
namespace {

// Day, minute and second are single digits on purpose of the format: the Date line must pad them
// to 05, 07 and 09.
const DateTime Saturday = MakeDateTime(2005, 3, 5, 14, 7, 9); // Sat, 05 Mar 2005 14:07:09 GMT

// Codes without a phrase of their own keep their number and get "Extended Code", and that includes
// zero and negative ones. 504 is among them here, although GatewayAnswer writes "504 Gateway
// Timeout" in its status line, so the two texts do not come from one table.
TEST(StatusResponse, StatusTextJoinsTheCodeAndOurPhrase)
{
    struct Case {
        std::int32_t code;
        const char* text;
    };
    const Case cases[] = {
        {407, "407 Proxy authentication required"},
        {431, "431 Request Header Fields Too Large"},
        {401, "401 Unauthorized"},
        {302, "302 Moved Temporarily"},
        {503, "503 Service Unavailable"},
        {418, "418 Extended Code"},
        {0, "0 Extended Code"},
        {-1, "-1 Extended Code"},
        {504, "504 Extended Code"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusText(c.code), c.text);
}

// The order of the header lines counts as well as their text. The 407 differs from the other two
// in two places: Proxy-Authenticate comes before Server, and Proxy-Connection: Keep-Alive stands
// where they have Connection: close. The body ends without a line break, so "Object not found."
// gives a Content-Length of exactly 17.
TEST(StatusResponse, TheThreePagesByteForByte)
{
    EXPECT_EQ(StatusResponse(StatusKind::ConnectionLimit, "Vesk Proxy Servers/6.0", Saturday),
              "HTTP/1.0 403 Forbidden\r\n"
              "Server: Vesk Proxy Servers/6.0\r\n"
              "Content-type: text/html\r\n"
              "Date: Sat, 05 Mar 2005 14:07:09 GMT\r\n"
              "Content-Length: 46\r\n"
              "Connection: close\r\n"
              "\r\n"
              "Error Access denied, Connection limit reached.");
    EXPECT_EQ(StatusResponse(StatusKind::AuthenticationRequired, "Vesk Proxy Servers/6.0", Saturday),
              "HTTP/1.0 407 Proxy authentication required\r\n"
              "Proxy-Authenticate: Basic realm=\"Hollin Proxy Server\"\r\n"
              "Server: Vesk Proxy Servers/6.0\r\n"
              "Content-type: text/html\r\n"
              "Date: Sat, 05 Mar 2005 14:07:09 GMT\r\n"
              "Content-Length: 45\r\n"
              "Proxy-Connection: Keep-Alive\r\n"
              "\r\n"
              "Error Access denied, authentication required.");
    EXPECT_EQ(StatusResponse(StatusKind::ObjectNotFound, "Vesk Proxy Servers/6.0", Saturday),
              "HTTP/1.0 404 Not Found\r\n"
              "Server: Vesk Proxy Servers/6.0\r\n"
              "Content-type: text/html\r\n"
              "Date: Sat, 05 Mar 2005 14:07:09 GMT\r\n"
              "Content-Length: 17\r\n"
              "Connection: close\r\n"
              "\r\n"
              "Object not found.");
}

// The three kinds share one 403 status line and differ in the body alone. Comparing with
// StatusAnswer keeps the table to the bodies, because the header layout is already spelled out in
// the byte-for-byte test.
TEST(StatusResponse, RefusalsSayAccessDeniedAndWhy)
{
    struct Case {
        StatusKind kind;
        const char* body;
    };
    const Case cases[] = {
        {StatusKind::ConnectionLimit, "Error Access denied, Connection limit reached."},
        {StatusKind::ClientNotAdmitted, "Error Access denied, your address is not in the networks this proxy admits."},
        {StatusKind::LoopbackDestination,
         "Error Access denied, the loopback addresses of the proxy's machine are served only to that machine."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string r = StatusResponse(c.kind, "VP", Saturday);
        EXPECT_EQ(r, StatusAnswer("HTTP/1.0 403 Forbidden", c.body, "VP", Saturday));
    }
}

// Passing false must give the same bytes as the plain StatusResponse, with Proxy-Connection:
// Keep-Alive. Passing true swaps that one line for Connection: close and leaves the challenge, the
// length and the body as they were.
TEST(StatusResponse, The407ToAClientThatAsksForCloseSaysSo)
{
    EXPECT_EQ(AuthenticationRequiredAnswer("VP", Saturday, false),
              StatusResponse(StatusKind::AuthenticationRequired, "VP", Saturday));
    EXPECT_EQ(AuthenticationRequiredAnswer("VP", Saturday, true),
              "HTTP/1.0 407 Proxy authentication required\r\n"
              "Proxy-Authenticate: Basic realm=\"Hollin Proxy Server\"\r\n"
              "Server: VP\r\n"
              "Content-type: text/html\r\n"
              "Date: Sat, 05 Mar 2005 14:07:09 GMT\r\n"
              "Content-Length: 45\r\n"
              "Connection: close\r\n"
              "\r\n"
              "Error Access denied, authentication required.");
}

TEST(StatusResponse, LengthIsTheHeaderPlusContentLengthWhateverTheServerName)
{
    for (const char* name : {"", "Vesk Proxy Servers/6.0", "a much longer own name of this proxy"}) {
        for (StatusKind kind :
             {StatusKind::ConnectionLimit, StatusKind::AuthenticationRequired, StatusKind::ObjectNotFound,
              StatusKind::ClientNotAdmitted, StatusKind::LoopbackDestination}) {
            const std::string r = StatusResponse(kind, name, Saturday);
            SCOPED_TRACE(r);
            const std::size_t headerEnd = r.find("\r\n\r\n");
            // ASSERT leaves the test here, since the sums below would be meaningless with npos in
            // them.
            ASSERT_NE(headerEnd, std::string::npos);
            const std::size_t length = r.find("Content-Length: ");
            ASSERT_NE(length, std::string::npos);
            // 4 skips the empty line's CR LF CR LF and 16 is the length of "Content-Length: ";
            // stoul stops at the CR after the digits. For the 404 page the size must therefore be
            // headerEnd + 4 + 17, whichever name stands in the Server line.
            EXPECT_EQ(r.size(), headerEnd + 4 + std::stoul(r.substr(length + 16)));
            EXPECT_NE(r.find("\r\nServer: " + std::string(name) + "\r\n"), std::string::npos);
        }
    }
}

// CR and LF are dropped from the name and the rest is kept, so "Name" and "Set-Cookie: x" run
// together on the Server line. The second check makes sure that no line starts with Set-Cookie.
TEST(StatusResponse, ALineBreakInTheServerNameCannotAddAHeaderLine)
{
    const std::string r = StatusResponse(StatusKind::ObjectNotFound, "Name\r\nSet-Cookie: x", Saturday);
    EXPECT_NE(r.find("\r\nServer: NameSet-Cookie: x\r\n"), std::string::npos);
    EXPECT_EQ(r.find("\r\nSet-Cookie"), std::string::npos);
}

TEST(StatusResponse, OtherAnswersAreBuiltLikeThe404)
{
    EXPECT_EQ(StatusAnswer("HTTP/1.0 504 Gateway Timeout", "Error Object not in cache.", "VP", Saturday),
              "HTTP/1.0 504 Gateway Timeout\r\n"
              "Server: VP\r\n"
              "Content-type: text/html\r\n"
              "Date: Sat, 05 Mar 2005 14:07:09 GMT\r\n"
              "Content-Length: 26\r\n"
              "Connection: close\r\n"
              "\r\n"
              "Error Object not in cache.");
    // Ties the general builder to the fixed page: given the same status line and body, both must
    // agree to the byte.
    EXPECT_EQ(StatusAnswer("HTTP/1.0 404 Not Found", "Object not found.", "VP", Saturday),
              StatusResponse(StatusKind::ObjectNotFound, "VP", Saturday));
    // An empty body still gets a Content-Length of 0, and the answer ends right after the empty
    // line. The status line is taken as given, here with HTTP/1.1 instead of 1.0.
    EXPECT_EQ(StatusAnswer("HTTP/1.1 502 Bad Gateway", "", "VP", Saturday),
              "HTTP/1.1 502 Bad Gateway\r\nServer: VP\r\nContent-type: text/html\r\n"
              "Date: Sat, 05 Mar 2005 14:07:09 GMT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(StatusResponse, GatewayAnswersNameTheHostAndTheReasonOnOneLine)
{
    // The length of 162 is made up of 79 bytes up to the closing h1 tag and 83 from the opening p
    // tag to the end.
    EXPECT_EQ(
        GatewayAnswer(GatewayFailure::BadGateway, "example.org:8080", "the connection was refused", "VP", Saturday),
        "HTTP/1.1 502 Bad Gateway\r\n"
        "Server: VP\r\n"
        "Content-type: text/html\r\n"
        "Date: Sat, 05 Mar 2005 14:07:09 GMT\r\n"
        "Content-Length: 162\r\n"
        "Connection: close\r\n"
        "\r\n"
        "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1>"
        "<p>No response from example.org:8080: the connection was refused.</p></body></html>");
    struct Case {
        GatewayFailure failure;
        std::string host, reason;
        const char* statusLine;
        const char* inBody;
    };
    // Host and reason end up inside HTML, so angle brackets, ampersands and quotes must come out
    // as entities. CR and LF each become a space, which is why "h" is followed by two of them; in
    // the Server name they vanish instead.
    const Case cases[] = {
        {GatewayFailure::Timeout, "a.example", "no response header within 60 seconds", "HTTP/1.1 504 Gateway Timeout",
         "a.example: no response header within 60 seconds."},
        {GatewayFailure::BadGateway, "<script>x</script>", "a & b", "HTTP/1.1 502 Bad Gateway",
         "&lt;script&gt;x&lt;/script&gt;: a &amp; b."},
        {GatewayFailure::BadGateway, "h\r\nSet-Cookie: x", "\"quoted\"", "HTTP/1.1 502 Bad Gateway",
         "h  Set-Cookie: x: &quot;quoted&quot;."},
    };
    for (const Case& c : cases) {
        const std::string r = GatewayAnswer(c.failure, c.host, c.reason, "VP", Saturday);
        SCOPED_TRACE(r);
        EXPECT_EQ(r.substr(0, r.find("\r\n")), c.statusLine);
        const std::size_t headerEnd = r.find("\r\n\r\n");
        const std::string body = r.substr(headerEnd + 4);
        EXPECT_NE(body.find(c.inBody), std::string::npos);
        // Starting 3 characters on skips the opening p tag itself. The first line break or angle
        // bracket after it must be the closing tag, which shows that the whole message sits on one
        // line with no raw markup in it.
        EXPECT_EQ(body.find_first_of("\r\n<>", body.find("<p>") + 3), body.find("</p>"));
        // The length must count the body after escaping: "a & b" is 5 bytes going in and 9 in the
        // page.
        EXPECT_NE(r.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    }
}

} // namespace
} // namespace vp
