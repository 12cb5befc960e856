// The error page a browser is shown, and which requests ask for it.
#include "status/ErrorPage.h"
#include "status/StatusResponse.h"

#include <gtest/gtest.h>
#include <set>

namespace vp {
namespace {

// Builds one page from facts full of markup and compares its header with the plain answer and its
// body with escaped text, then tries request headers one by one. This fixed moment goes to both
// builders, so their headers can be compared octet for octet and the date can be looked up in the
// body.
const DateTime Saturday = MakeDateTime(2005, 3, 5, 14, 7, 9);

TEST(ErrorPage, KeepsTheStatusLineAndHeaderOfThePlainAnswerAndEscapesEveryText)
{
    ErrorFacts facts;
    facts.kind = ErrorCase::OriginUnreached;
    facts.statusLine = "HTTP/1.1 502 Bad Gateway";
    facts.reason = "No response from a<b>: it \"failed\" & 'went'.";
    facts.url = "http://a<b>/x?y=1&z=<i>";
    facts.serverName = "VP <1>";
    facts.now = Saturday;
    const std::string page = ErrorPage(facts);
    const std::size_t end = page.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string body = page.substr(end + 4);
    // The plain answer is built around the page's own body, so a header line that depends on the
    // length comes out the same. The four octets after end keep the blank line in the comparison.
    EXPECT_EQ(page.substr(0, end + 4),
              StatusAnswer(facts.statusLine, body, facts.serverName, Saturday).substr(0, end + 4));
    EXPECT_NE(body.find("<title>502 Bad Gateway</title>"), std::string::npos);
    EXPECT_NE(body.find("No response from a&lt;b&gt;: it &quot;failed&quot; &amp; &#39;went&#39;."), std::string::npos);
    EXPECT_NE(body.find("<code>http://a&lt;b&gt;/x?y=1&amp;z=&lt;i&gt;</code>"), std::string::npos);
    EXPECT_NE(body.find("VP &lt;1&gt;, Sat, 05 Mar 2005 14:07:09 GMT"), std::string::npos);
    EXPECT_NE(body.find(std::string(NextStepOf(ErrorCase::OriginUnreached))), std::string::npos);
    // This holds for the page's own markup too: a template with a bare b or i element would fail
    // here.
    EXPECT_EQ(body.find("<b>"), std::string::npos);
    EXPECT_EQ(body.find("<i>"), std::string::npos);
    // Without a URL the page says none; every case has a next step of its own.
    facts.url = "";
    EXPECT_EQ(ErrorPage(facts).find("<code>"), std::string::npos);
    // Equal texts collapse in the set, so a size of 8 proves the steps differ. A new error case
    // has to be added to this list and to the count by hand.
    std::set<std::string_view> steps;
    for (ErrorCase kind :
         {ErrorCase::BadRequest, ErrorCase::NotAdmitted, ErrorCase::LoopbackTarget, ErrorCase::TunnelPort,
          ErrorCase::HeaderTooLarge, ErrorCase::OriginUnreached, ErrorCase::OriginTimeout, ErrorCase::NotInCache})
        steps.insert(NextStepOf(kind));
    EXPECT_EQ(steps.size(), 8u);
}

TEST(ErrorPage, OnlyARequestThatAcceptsHtmlAsksForThePage)
{
    struct Case {
        const char* header;
        bool html;
    };
    // Names and values match in either case, and a second Accept line counts. A wildcard does not,
    // nor does text/html in another header or in the request line.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nAccept: text/html,application/xhtml+xml\r\n\r\n", true},
        {"GET / HTTP/1.1\r\naccept: TEXT/HTML\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: a\r\nAccept: image/png\r\nAccept: text/html;q=0.9\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX-Accept: text/html\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nReferer: http://a/text/html\r\n\r\n", false},
        {"GET /text/html HTTP/1.1\r\n\r\n", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AcceptsHtml(c.header), c.html) << c.header;
}

} // namespace
} // namespace vp
