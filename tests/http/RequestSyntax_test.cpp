#include "http/RequestSyntax.h"

#include <gtest/gtest.h>
#include <string>

namespace vp {
namespace {

TEST(RequestSyntax, EachRuleNamesWhatIsWrong)
{
    const std::string get = "GET http://h/ HTTP/1.1\r\nHost: h\r\n";
    struct Case {
        const char* name;
        std::string block;
        std::string problem; // what the answer begins with; empty: well-formed
    } cases[] = {
        {"plain", get, ""},
        {"HTTP/1.0", "GET http://h/ HTTP/1.0\r\n", ""},
        {"every token character", get + "!#$%&'*+-.^_`|~09azAZ: v\r\n", ""},
        {"an empty value", get + "X-Empty:\r\n", ""},
        {"an unknown method", "get http://h/ HTTP/1.1\r\nHost: h\r\n", ""},
        {"HTTP/1.1 chunked", "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", ""},
        {"bare LF", "GET http://h/ HTTP/1.1\nHost: h\r\n", "a line does not end in CR LF"},
        {"bare CR", get + "X: 1\rY: 2\r\n", "a line does not end in CR LF"},
        {"two spaces", "GET  http://h/ HTTP/1.1\r\n", "the request line is not"},
        {"no version", "GET http://h/\r\n", "the request line is not"},
        {"four parts", "GET http://h/ x HTTP/1.1\r\n", "the request line is not"},
        {"method with a separator", "GE:T http://h/ HTTP/1.1\r\n", "the method is not a token"},
        {"version 2", "GET http://h/ HTTP/2.0\r\n", "the version is not HTTP/1.x"},
        {"version in lower case", "GET http://h/ http/1.1\r\n", "the version is not HTTP/1.x"},
        {"version with two digits", "GET http://h/ HTTP/1.10\r\n", "the version is not HTTP/1.x"},
        {"NUL in a name", get + std::string("X\0Y: 1\r\n", 8), "a header field name holds"},
        {"blank in a name", get + "X Y: 1\r\n", "a header field name holds"},
        {"blank before the colon", get + "Host : h\r\n", "a header field name holds"},
        {"tab before the colon", get + "Host\t: h\r\n", "a header field name holds"},
        {"empty name", get + ": v\r\n", "a header field name holds"},
        {"a separator in a name", get + "X/Y: 1\r\n", "a header field name holds"},
        {"a byte beyond ASCII", get + "X\xC3\xA9: 1\r\n", "a header field name holds"},
        {"a DEL", get + "X\x7F: 1\r\n", "a header field name holds"},
        {"no colon", get + "Lonely\r\n", "a header line has no colon"},
        {"folded", get + "X: 1\r\n\tmore\r\n", "a header line is folded"},
        {"NUL in a value", get + std::string("X: a\0b\r\n", 8), "a header field value holds a NUL"},
        {"two Host lines", get + "host: other\r\n", "more than one Host line"},
        {"HTTP/1.0 chunked", "POST http://h/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n",
         "Transfer-Encoding in an HTTP/1.0 request"},
        {"HTTP/1.0 identity", "POST http://h/ HTTP/1.0\r\nTransfer-Encoding: identity\r\nContent-Length: 1\r\n",
         "Transfer-Encoding in an HTTP/1.0 request"},
        {"two lengths", "POST http://h/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n",
         "conflicting Content-Length values"},
        // RFC 9110 section 7.6.1: fields meant for every recipient are no connection options.
        {"Connection names a length", get + "Connection: Content-Length\r\nContent-Length: 1\r\n",
         "the Connection field names Content-Length"},
        {"the length late in a list", get + "Connection: close,  , content-length\r\n",
         "the Connection field names Content-Length"},
        {"the coding on a second line", get + "Connection: keep-alive\r\nconnection: TRANSFER-ENCODING\r\n",
         "the Connection field names Transfer-Encoding"},
        {"Host", get + "Connection: x-a, host\r\n", "the Connection field names Host"},
        {"other options pass", get + "Connection: keep-alive, x-content-length, content-lengths, upgrade\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string problem = RequestHeaderProblem(c.block);
        if (c.problem.empty())
            EXPECT_EQ(problem, "");
        else
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    }
}

TEST(RequestSyntax, AStrayLineBreakIsSeenWhileTheHeaderStillArrives)
{
    struct Case {
        std::string_view collected;
        // Index of the first byte not looked at yet. "GET / HTTP/1.1" has 14 characters, so the CR
        // is at 14 and the LF at 15; starting at 15, the check must look back one byte to see that
        // the LF has its CR.
        std::size_t from;
        bool stray;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n", 0, false},
        {"GET / HTTP/1.1\r", 0, false},    // the LF may still come
        {"GET / HTTP/1.1\r\n", 15, false}, // the LF of a CR that came before
        {"GET / HTTP/1.1\nHost", 0, true},
        {"\n", 0, true},
        {"GET / HTTP/1.1\rHost", 0, true},
        {"GET / HTTP/1.1\rH", 14, true},     // the CR before the new bytes is looked at too
        {"a\nGET / HTTP/1.1\r\n", 2, false}, // what was looked at before is not again
    };
    for (const Case& c : cases)
        EXPECT_EQ(HasStrayLineBreak(c.collected, c.from), c.stray) << c.collected;
}

} // namespace
} // namespace vp
