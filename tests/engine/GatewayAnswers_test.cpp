// An origin or upstream proxy that gives no response header: the client gets 502 with the
// host and the reason in words, and the access log has the line. Once a response has begun,
// a failure only ends the connection.
#include "engine/AccessLog.h"
#include "tests/engine/EngineFixture.h"

#include <QTcpServer>
#include <sstream>
#include <sys/socket.h>

namespace vp::test {

namespace {

// Compares two views of one failed request: the bytes the client received and the line in the
// access log. OneShotOrigin hands its connection to a callback that breaks it in a chosen way, and
// the fixture attaches an AccessLog to the engine before any request runs. A test reads the
// client's answer first and then calls LogLines, which flushes the log and reads its file back.
// Requests run one after another, so line n of the log belongs to case n.
std::string Get(const std::string& authority, const std::string& path = "/")
{
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

// An origin that reads a request and then does `onRequest` to its connection.
class OneShotOrigin {
public:
    // The callback gets the connection alone, as the request's text plays no part. It runs at each
    // readyRead, which for these short requests is expected once.
    explicit OneShotOrigin(std::function<void(QTcpSocket*)> onRequest) : onRequest_(std::move(onRequest))
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            QTcpSocket* s = server_.nextPendingConnection();
            QObject::connect(s, &QIODevice::readyRead, s, [this, s] {
                s->readAll();
                onRequest_(s);
            });
        });
    }
    std::string Authority() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }

private:
    std::function<void(QTcpSocket*)> onRequest_;
    QTcpServer server_;
};

void ResetConnection(QTcpSocket* s)
{
    // Lingering switched on with a time of zero makes the close send a reset instead of an orderly
    // end.
    const linger reset{1, 0};
    ::setsockopt(static_cast<int>(s->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // abort closes the descriptor, so the option has to be set before it.
    s->abort();
}

} // namespace

class GatewayAnswers : public CachingEngineTest {
protected:
    // The base comes first, because the engine used here must already exist.
    void SetUp() override
    {
        CachingEngineTest::SetUp();
        log = std::make_unique<AccessLog>(app.File("access.log"));
        engine->SetAccessLog(log.get());
    }
    // The engine holds a bare pointer to the log, so the log is freed only after the base has
    // finished its tear-down.
    void TearDown() override
    {
        CachingEngineTest::TearDown();
        log.reset();
    }
    // The access log's lines so far, split into their fields.
    std::vector<std::vector<std::string>> LogLines()
    {
        // Lines still buffered in the log would be missing from the file read below.
        log->Flush();
        std::vector<std::vector<std::string>> lines;
        std::istringstream in(ReadFile(app.File("access.log")));
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            // Splitting at runs of white space yields no empty fields, so padding between columns
            // does not shift the indexes the tests use.
            lines.emplace_back(std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>());
        }
        return lines;
    }
    std::unique_ptr<AccessLog> log;
};

TEST_F(GatewayAnswers, NoResponseHeaderGives502WithTheHostAndTheReason)
{
    const std::string refused = "127.0.0.1:" + std::to_string(FreePort());
    OneShotOrigin resetting(ResetConnection);
    OneShotOrigin closing([](QTcpSocket* s) { s->disconnectFromHost(); });
    // What comes is no response header a client could be given (RFC 9110 section 15.6.3).
    const auto answering = [](std::string bytes) {
        // The bytes are captured by copy, because the parameter is gone by the time a request
        // arrives.
        return [bytes](QTcpSocket* s) {
            s->write(bytes.data(), static_cast<qint64>(bytes.size()));
            s->disconnectFromHost();
        };
    };
    OneShotOrigin garbage(answering("garbage\r\n\r\n"));
    // Two Content-Length lines that disagree, 1 and 2, leave the body's end undecided, so the
    // header counts as invalid although each line is well formed.
    OneShotOrigin twoLengths(answering("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"));
    // 70000 characters in one field exceed the limit of 64 KiB, which is 65536 bytes.
    OneShotOrigin huge(answering("HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n"));
    // The authority is used both to send the request and to find the host in the answer and in the
    // log.
    struct Case {
        std::string authority;
        std::string reason;
    } cases[] = {
        {refused, "the connection was refused"},
        {"nothing.invalid", "the host name does not resolve"}, // nothing resolves in the tests' namespace
        {resetting.Authority(), "the connection was reset before a response header came"},
        {closing.Authority(), "the connection was closed before a response header came"},
        {garbage.Authority(), "the response header was not valid HTTP"},
        {twoLengths.Authority(), "the response header was not valid HTTP"},
        {huge.Authority(), "the response header was over 64 KiB"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.authority);
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        c.Send(Get(k.authority, "/page"));
        const std::string answer = c.ReadResponse();
        EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 502 Bad Gateway");
        EXPECT_NE(BodyOf(answer).find("No response from " + k.authority + ": " + k.reason + "."), std::string::npos)
            << answer;
        EXPECT_NE(HeaderOf(answer).find("\r\nContent-type: text/html\r\n"), std::string::npos);
        EXPECT_TRUE(c.WaitClosed());
    }
    const auto lines = LogLines();
    // The loop below indexes cases by log line, so the counts must agree before it starts.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t n = 0; n < lines.size(); ++n) {
        SCOPED_TRACE(n);
        // Fields up to index 9 are read below, so a shorter line has to stop the test here.
        ASSERT_EQ(lines[n].size(), 10u);
        EXPECT_EQ(lines[n][3], "TCP_MISS/502");
        EXPECT_EQ(lines[n][6], "http://" + cases[n].authority + "/page");
        // Only the prefix is compared, since what follows the slash depends on the case.
        EXPECT_EQ(lines[n][8].rfind("HIER_DIRECT/", 0), 0u);
        EXPECT_EQ(lines[n][9], "text/html");
    }
    EXPECT_EQ(context.counters.CacheHitCount, 0);
}

TEST_F(GatewayAnswers, AnUpstreamProxyThatRefusesIsNamedAsSuch)
{
    context.settings.UseProxy = true;
    context.settings.UpstreamProxy = {"127.0.0.1", FreePort()};
    // This host could not be resolved, so a reason of "refused" shows that the proxy was dialled
    // and not the origin.
    const std::string answer = Fetch(Get("origin.invalid", "/x"));
    EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 502 Bad Gateway");
    EXPECT_NE(BodyOf(answer).find("No response from the upstream proxy 127.0.0.1:" +
                                  std::to_string(context.settings.UpstreamProxy.Port) +
                                  ": the connection was refused."),
              std::string::npos)
        << answer;
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][3], "TCP_MISS/502");
    // A request by way of the upstream proxy is logged as FIRSTUP_PARENT, where a direct one has
    // HIER_DIRECT.
    EXPECT_EQ(lines[0][8].rfind("FIRSTUP_PARENT/", 0), 0u);
}

TEST_F(GatewayAnswers, AFailureAfterTheResponseBeganOnlyEndsTheConnection)
{
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        OneShotOrigin origin([reset](QTcpSocket* s) {
            // 15 of the 1000 promised bytes are sent, so the response has begun but cannot be
            // complete.
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nthe first bytes");
            // The bytes must leave Qt's buffer first, because the reset discards what is still in
            // it and no response would have begun.
            s->flush();
            if (reset)
                ResetConnection(s);
            else
                s->disconnectFromHost();
        });
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        c.Send(Get(origin.Authority()));
        EXPECT_TRUE(c.WaitClosed());
        EXPECT_EQ(c.Received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.Received();
        // A 502 sent now would land inside the body the client is still reading, as 985 bytes are
        // outstanding.
        EXPECT_EQ(c.Received().find("502"), std::string::npos);
    }
}

} // namespace vp::test
