// The proxy's own error answers to a browser: the same status lines and reasons as for any
// client, with a page that names the proxy, the URL (escaped), the reason, the time and what
// to try. A client that does not ask for HTML keeps the plain answer.
#include "status/StatusResponse.h"
#include "tests/engine/EngineFixture.h"

#include <QTcpServer>

namespace vp::test {

namespace {

constexpr const char* Browser = "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n";

// An origin that takes connections and never answers.
class MuteOrigin {
public:
    // Port 0 lets the system choose a free port. Connections are accepted and held open without a
    // byte sent, so the proxy runs into its timeout and not into a refusal or an early close.
    MuteOrigin()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_,
                         [this] { kept_.push_back(server_.nextPendingConnection()); });
    }
    std::string Authority() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }

private:
    QTcpServer server_;
    // Not owned here: the sockets are children of server_, which deletes them with itself.
    std::vector<QTcpSocket*> kept_;
};

} // namespace

// The cache is open but its database starts empty, so the only-if-cached case finds no copy.
class ErrorPages : public CachingEngineTest {};

TEST_F(ErrorPages, EachNamesTheUrlAndReasonWithWhatToTryAndEscapesWhatTheRequestBrought)
{
    context.settings.VeskProxyName = "Office <Proxy> & Co";
    // Markup characters in the name show both forms: the Server field must carry it as it is, the
    // page must carry it escaped.
    context.settings.OriginTimeout = 1;
    engine->SettingsChanged();
    // Nothing listens on the probed port, so connecting to it is refused.
    const std::string refused = "127.0.0.1:" + std::to_string(FreePort());
    MuteOrigin mute;
    // No spaces, as one would split the request line. It holds all five characters that the page
    // has to escape.
    const std::string evil = "/a?q=<script>alert(\"x\")</script>&b='c'";
    // Spelled out by hand rather than made with HtmlText, so the URL check does not depend on the
    // function that the reason check uses.
    const std::string escaped = "/a?q=&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;b=&#39;c&#39;";
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
        std::string reason; // as the page gives it
        std::string url;    // as the page shows it
        const char* next;   // a word of the next step
    };
    const Case cases[] = {
        {"502, the origin refuses", "GET http://" + refused + evil + " HTTP/1.1\r\nHost: " + refused + "\r\n" + Browser,
         "HTTP/1.1 502 Bad Gateway", "No response from " + refused + ": the connection was refused.",
         "http://" + refused + escaped, "Check the address"},
        {"504, no response header in time",
         "GET http://" + mute.Authority() + "/slow HTTP/1.1\r\nHost: " + mute.Authority() + "\r\n" + Browser,
         "HTTP/1.1 504 Gateway Timeout",
         "No response from " + mute.Authority() + ": no response header within 1 second.",
         "http://" + mute.Authority() + "/slow", "try again later"},
        {"504, only-if-cached without a copy",
         "GET http://" + refused + "/absent HTTP/1.1\r\nHost: " + refused + "\r\nCache-Control: only-if-cached\r\n" +
             Browser,
         "HTTP/1.0 504 Gateway Timeout", "Error Object not in cache.", "http://" + refused + "/absent", "offline mode"},
        {"400, a target that is no URL", "GET <b>not-a-url</b> HTTP/1.1\r\nHost: x\r\n" + std::string(Browser),
         "HTTP/1.0 400 Bad Request", "Bad request: ", "&lt;b&gt;not-a-url&lt;/b&gt;", "Check the address"},
        {"403, a tunnel to a port not allowed",
         "CONNECT " + refused + " HTTP/1.1\r\nHost: " + refused + "\r\n" + Browser, "HTTP/1.0 403 Forbidden",
         "Error Access denied, tunnels to port " + refused.substr(10) + " are not allowed.", refused, "TunnelPorts"},
        {"431, a header over the limit",
         "GET http://" + refused + "/big HTTP/1.1\r\n" + std::string(Browser) + "X-Big: " + std::string(70000, 'a') +
             "\r\n",
         "HTTP/1.0 431 Request Header Fields Too Large", "Error Request header fields too large.",
         "http://" + refused + "/big", "cookies"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The wait of 6 seconds must stay longer than the OriginTimeout of 1 second, or the 504
        // for the mute origin would be missed.
        const std::string answer = Fetch(c.request + "\r\n", "GET", 6000);
        EXPECT_EQ(StatusLineOf(answer), c.statusLine) << answer.substr(0, 300);
        const std::string head = HeaderOf(answer);
        const std::string body = BodyOf(answer);
        EXPECT_NE(head.find("\r\nContent-type: text/html\r\n"), std::string::npos);
        // The CRLF on both sides makes this a match of the whole line: a length of 12 is not found
        // in 123.
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        EXPECT_NE(head.find("\r\nServer: Office <Proxy> & Co\r\n"), std::string::npos);
        EXPECT_EQ(body.rfind("<!DOCTYPE html>", 0), 0u) << body;
        EXPECT_NE(body.find("<meta name=\"viewport\""), std::string::npos);
        EXPECT_NE(body.find(HtmlText(c.reason)), std::string::npos) << body;
        EXPECT_NE(body.find("<code>" + c.url + "</code>"), std::string::npos) << body;
        EXPECT_NE(body.find("What you can try"), std::string::npos);
        EXPECT_NE(body.find(c.next), std::string::npos) << body;
        EXPECT_NE(body.find("Office &lt;Proxy&gt; &amp; Co, "), std::string::npos) << body;
        // The time, as the Date line gives it.
        const std::size_t date = head.find("\r\nDate: ");
        // Without this stop, npos + 8 would wrap round to 7 and the next line would compare
        // unrelated text.
        ASSERT_NE(date, std::string::npos);
        // "\r\nDate: " is 8 characters long, and an HTTP date such as "Sun, 06 Nov 1994 08:49:37
        // GMT" is 29.
        EXPECT_NE(body.find(head.substr(date + 8, 29)), std::string::npos);
        // Nothing the request brought is markup on the page.
        EXPECT_EQ(body.find("<script"), std::string::npos);
        // The tag comes from the target of the 400 case. This check needs the page's own markup to
        // stay free of it.
        EXPECT_EQ(body.find("<b>"), std::string::npos);
    }
}

TEST_F(ErrorPages, AClientThatDoesNotAskForHtmlKeepsThePlainAnswer)
{
    const std::string refused = "127.0.0.1:" + std::to_string(FreePort());
    const std::string bad = Fetch("GET <b>x</b> HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(StatusLineOf(bad), "HTTP/1.0 400 Bad Request");
    // The whole body is compared, so the plain answer repeats nothing of the target.
    EXPECT_EQ(BodyOf(bad), "Bad request.");
    const std::string gateway = Fetch("GET http://" + refused + "/ HTTP/1.1\r\nHost: " + refused + "\r\n\r\n");
    EXPECT_EQ(StatusLineOf(gateway), "HTTP/1.1 502 Bad Gateway");
    // A match at position 0 tests the start alone; the text after the title is left open.
    EXPECT_EQ(BodyOf(gateway).rfind("<html><head><title>502 Bad Gateway</title>", 0), 0u) << gateway;
}

} // namespace vp::test
