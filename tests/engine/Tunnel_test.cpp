// CONNECT tunnels over loopback: the bytes of both sides pass unchanged.
#include "tests/engine/EngineFixture.h"

#include <QTcpServer>
#include <random>

namespace vp::test {

namespace {

// A server that echoes every byte back, and remembers whether its peer went away.
class EchoServer {
public:
    // Handlers use the socket as their context object, so they are disconnected when it is
    // destroyed.
    EchoServer()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            QTcpSocket* s = server_.nextPendingConnection();
            last = s;
            ++connections;
            QObject::connect(s, &QIODevice::readyRead, s, [s] { s->write(s->readAll()); });
            QObject::connect(s, &QAbstractSocket::disconnected, s, [this] { peerClosed = true; });
        });
    }
    int Port() const { return server_.serverPort(); }
    // The newest connection, owned by the server as its child; tests must not delete it.
    QTcpSocket* last = nullptr;
    int connections = 0;
    bool peerClosed = false;

private:
    // Declared last so that it is destroyed first, taking its child sockets along while the fields
    // their handlers write to still exist.
    QTcpServer server_;
};

// The fixed seed gives the same bytes on each run, so a failure can be repeated. The low eight
// bits of each value are kept, so zero bytes and line ends can occur as well.
std::string RandomBytes(std::size_t n)
{
    std::mt19937 rng(42);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

} // namespace

using Tunnel = EngineTest;

TEST_F(Tunnel, BytesPassUnchangedBothWaysAfterTheEstablishedLine)
{
    EchoServer echo;
    context.settings.TunnelPorts = "443, " + std::to_string(echo.Port());
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
    c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    // 39 is the length of the whole answer: 35 characters of status line and four for the two line
    // ends.
    ASSERT_TRUE(RunUntil([&] { return c.Received().size() >= 39; }));
    EXPECT_EQ(c.Received(), "HTTP/1.1 200 Connection established\r\n\r\n");
    c.Received().clear();
    // Bytes that look like HTTP are not rewritten either.
    context.settings.DisableCookie = true;
    // The payload starts with a complete request carrying a cookie while DisableCookie is on, so a
    // proxy that still parsed the stream would alter it. The 4 MiB behind it need many reads and
    // writes.
    const std::string payload = "GET / HTTP/1.1\r\nCookie: a=1\r\n\r\n" + RandomBytes(4 << 20);
    c.Send(payload);
    ASSERT_TRUE(RunUntil([&] { return c.Received().size() >= payload.size(); }, 20000));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(c.Received() == payload);
    EXPECT_EQ(view.resources.back(), "CONNECT " + target);
    // Only the CONNECT was counted; the request inside the tunnel was not taken for a second one.
    EXPECT_EQ(context.counters.RequestCount, 1);

    // The client going away closes the origin side too.
    c.Socket().abort();
    EXPECT_TRUE(RunUntil([&] { return echo.peerClosed; }));
}

TEST_F(Tunnel, TheOriginClosingEndsTheTunnelForTheClient)
{
    EchoServer echo;
    context.settings.TunnelPorts = std::to_string(echo.Port());
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send("CONNECT 127.0.0.1:" + std::to_string(echo.Port()) + " HTTP/1.1\r\n\r\n");
    // Both ends must be ready: the origin socket has to exist before it is used, and the client
    // must have had its answer.
    ASSERT_TRUE(RunUntil([&] { return echo.last != nullptr && !c.Received().empty(); }));
    echo.last->write("bye");
    // Qt sends what is still queued before it closes, so "bye" and the close arrive close
    // together, and the proxy must deliver the bytes before it ends the client's side.
    echo.last->disconnectFromHost();
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_NE(c.Received().find("bye"), std::string::npos);
}

// Separates a port missing from the list, refused with 403, from a listed port where nobody
// listens, which passes the check and then fails to connect with 502.
TEST_F(Tunnel, RefusedPortsAndUnreachableHostsAreAnswered)
{
    context.settings.TunnelPorts = "443," + std::to_string(FreePort());
    struct Case {
        std::string target;
        std::string status;
        std::string bodyPart;
    } cases[] = {
        {"127.0.0.1:22", "HTTP/1.0 403 Forbidden", "port 22"},
        {"127.0.0.1:" + context.settings.TunnelPorts.substr(4), "HTTP/1.1 502 Bad Gateway", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.target);
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        c.Send("CONNECT " + k.target + " HTTP/1.1\r\nHost: " + k.target + "\r\n\r\n");
        const std::string answer = c.ReadResponse();
        EXPECT_EQ(StatusLineOf(answer), k.status);
        // An empty bodyPart is found at position 0 of any text, so the 502 case checks only the
        // status.
        EXPECT_NE(BodyOf(answer).find(k.bodyPart), std::string::npos) << answer;
        EXPECT_TRUE(c.WaitClosed());
    }
    // An empty list allows no tunnel at all.
    context.settings.TunnelPorts = "";
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    // Even 443, which the list above allowed, is refused now.
    c.Send("CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(StatusLineOf(c.ReadResponse()), "HTTP/1.0 403 Forbidden");
}

// The target name is reserved and does not resolve, so an answer can only come by way of the
// upstream.
TEST_F(Tunnel, WithAnUpstreamProxyTheConnectGoesOn)
{
    EchoServer upstream; // echoes the CONNECT header back, standing in for the upstream's answer
    context.settings.UseProxy = true;
    context.settings.UpstreamProxy = {"127.0.0.1", upstream.Port()};
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(
        "CONNECT example.invalid:443 HTTP/1.1\r\nHost: example.invalid:443\r\nProxy-Authorization: Basic eDp5\r\n\r\n");
    ASSERT_TRUE(RunUntil([&] { return c.Received().find("\r\n\r\n") != std::string::npos; }));
    // rfind with position 0 tests for a prefix. The echoed header comes first, so the proxy put no
    // established line of its own before the upstream's answer.
    EXPECT_EQ(c.Received().rfind("CONNECT example.invalid:443 HTTP/1.1\r\nHost: example.invalid:443\r\n", 0), 0u)
        << c.Received();
}

} // namespace vp::test
