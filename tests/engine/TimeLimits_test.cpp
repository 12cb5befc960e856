// The time limits of a request whose other side goes silent: the wait for the response
// header (OriginTimeout), a body that stops moving (BodyIdleTimeout) and a tunnel without a
// byte either way (TunnelIdleTimeout). A second or two here; the engine looks once a second.
#include "tests/engine/EngineFixture.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>
#include <algorithm>

namespace vp::test {

namespace {

// A peer that accepts every connection and keeps it; it sends only what a test writes.
class SilentPeer {
public:
    // `onData` sees what each connection receives; by default it is read and ignored.
    explicit SilentPeer(std::function<void(QTcpSocket*, const QByteArray&)> onData = {}) : onData_(std::move(onData))
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                connections.push_back(s);
                QObject::connect(s, &QIODevice::readyRead, s, [this, s] {
                    const QByteArray data = s->readAll();
                    if (onData_)
                        onData_(s, data);
                });
                QObject::connect(s, &QAbstractSocket::disconnected, s, [this] { ++closed; });
            }
        });
    }
    int Port() const { return server_.serverPort(); }
    std::string Authority() const { return "127.0.0.1:" + std::to_string(Port()); }

    std::vector<QTcpSocket*> connections;
    int closed = 0; // connections the proxy ended

private:
    std::function<void(QTcpSocket*, const QByteArray&)> onData_;
    QTcpServer server_;
};

void Write(QTcpSocket* s, const std::string& bytes)
{
    s->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

std::string Get(const std::string& authority)
{
    return "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

std::string Connect(const std::string& authority)
{
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

} // namespace

class TimeLimits : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        context.settings.OriginTimeout = 1;
        context.settings.BodyIdleTimeout = 1;
        context.settings.TunnelIdleTimeout = 1;
    }
};

TEST_F(TimeLimits, AnOriginWithoutAResponseHeaderGets504AfterOriginTimeout)
{
    context.settings.OriginTimeout = 2;
    SilentPeer origin;
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    QElapsedTimer t;
    t.start();
    c.Send(Get(origin.Authority()));
    RunFor(1200);
    EXPECT_TRUE(c.Received().empty()) << "answered before the limit";
    const std::string answer = c.ReadResponse("GET", 4000);
    EXPECT_GE(t.elapsed(), 1900);
    EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 504 Gateway Timeout");
    EXPECT_NE(BodyOf(answer).find(origin.Authority() + ": no response header within 2 seconds."), std::string::npos)
        << answer;
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(RunUntil([&] { return origin.closed == 1; }));
}

TEST_F(TimeLimits, AfterAnInterimAnswerWasRelayedTheTimeLimitOnlyCloses)
{
    SilentPeer origin([](QTcpSocket* s, const QByteArray&) { Write(s, "HTTP/1.1 100 Continue\r\n\r\n"); });
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(Get(origin.Authority()));
    EXPECT_TRUE(c.WaitClosed(4000));
    EXPECT_EQ(c.Received(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(RunUntil([&] { return origin.closed == 1; }));
}

TEST_F(TimeLimits, ABodyThatStopsEndsBothConnectionsAndOneThatMovesGoesOn)
{
    // A download whose origin goes silent after a few bytes of the body.
    SilentPeer stalling([](QTcpSocket* s, const QByteArray&) {
        Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nthe first bytes");
    });
    TestClient download(port);
    ASSERT_TRUE(download.WaitConnected());
    download.Send(Get(stalling.Authority()));
    // An upload whose client goes silent after a few bytes of its body.
    SilentPeer reading;
    TestClient upload(port);
    ASSERT_TRUE(upload.WaitConnected());
    upload.Send("POST http://" + reading.Authority() + "/ HTTP/1.1\r\nHost: " + reading.Authority() +
                "\r\nContent-Length: 1000\r\n\r\nthe first bytes");
    // A download whose body comes a byte at a time, each well within the limit.
    SilentPeer trickling([](QTcpSocket* s, const QByteArray&) {
        Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        auto* timer = new QTimer(s);
        QObject::connect(timer, &QTimer::timeout, s, [s, timer, left = 5]() mutable {
            Write(s, "x");
            if (--left == 0)
                timer->stop();
        });
        timer->start(400);
    });
    TestClient moving(port);
    ASSERT_TRUE(moving.WaitConnected());
    moving.Send(Get(trickling.Authority()));

    EXPECT_EQ(BodyOf(moving.ReadResponse("GET", 5000)), "xxxxx");
    EXPECT_TRUE(download.WaitClosed(4000));
    EXPECT_NE(download.Received().find("the first bytes"), std::string::npos);
    EXPECT_TRUE(upload.WaitClosed(4000));
    EXPECT_TRUE(upload.Received().empty()) << upload.Received();
    EXPECT_TRUE(RunUntil([&] { return stalling.closed == 1 && reading.closed == 1; }));
    EXPECT_FALSE(moving.Closed()); // kept alive for the next request
}

TEST_F(TimeLimits, ATunnelIsClosedOnlyOnceNoByteMovesEitherWay)
{
    SilentPeer echo([](QTcpSocket* s, const QByteArray& data) { s->write(data); });
    context.settings.TunnelPorts = std::to_string(echo.Port());
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(Connect(echo.Authority()));
    ASSERT_TRUE(RunUntil([&] { return c.Received().find("\r\n\r\n") != std::string::npos; }));
    c.Received().clear();
    for (int k = 0; k < 5; ++k) { // two seconds of traffic with pauses shorter than the limit
        c.Send("ping" + std::to_string(k));
        RunFor(400);
    }
    EXPECT_FALSE(c.Closed());
    EXPECT_EQ(c.Received(), "ping0ping1ping2ping3ping4");
    EXPECT_TRUE(c.WaitClosed(3000));
    EXPECT_TRUE(RunUntil([&] { return echo.closed == 1; }));
}

TEST_F(TimeLimits, SlotsHeldBySilentOriginsAndTunnelsAreFreedForNewClients)
{
    constexpr int each = 100;
    context.settings.MaximumConnection = 2 * each;
    context.settings.OriginTimeout = context.settings.TunnelIdleTimeout = 600; // until every slot is taken
    SilentPeer origin, tunnelEnd;
    context.settings.TunnelPorts = std::to_string(tunnelEnd.Port());
    std::vector<std::unique_ptr<TestClient>> requests, tunnels;
    for (int k = 0; k < each; ++k) {
        requests.push_back(std::make_unique<TestClient>(port));
        tunnels.push_back(std::make_unique<TestClient>(port));
    }
    for (int k = 0; k < each; ++k) {
        ASSERT_TRUE(requests[k]->WaitConnected() && tunnels[k]->WaitConnected());
        requests[k]->Send(Get(origin.Authority()));
        tunnels[k]->Send(Connect(tunnelEnd.Authority()));
    }
    ASSERT_TRUE(RunUntil([&] { return origin.connections.size() == each && tunnelEnd.connections.size() == each; }));
    EXPECT_EQ(StatusLineOf(Fetch(Get(origin.Authority()))), "HTTP/1.0 403 Forbidden"); // every slot is taken
    context.settings.OriginTimeout = context.settings.TunnelIdleTimeout = 1;
    engine->SettingsChanged(); // no client tells the loops

    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 0; }, 5000)) << engine->OpenConnections();
    ASSERT_TRUE(RunUntil([&] {
        return std::all_of(requests.begin(), requests.end(), [](auto& c) { return c->Closed(); }) &&
               std::all_of(tunnels.begin(), tunnels.end(), [](auto& c) { return c->Closed(); });
    }));
    for (int k = 0; k < each; ++k) {
        EXPECT_EQ(StatusLineOf(requests[k]->Received()), "HTTP/1.1 504 Gateway Timeout");
        EXPECT_EQ(tunnels[k]->Received(), "HTTP/1.1 200 Connection established\r\n\r\n");
    }
    TestOrigin good([](const ReceivedRequest&) { return Response("200 OK", "served again"); });
    EXPECT_EQ(BodyOf(Fetch(Get(good.Authority()))), "served again");
    EXPECT_TRUE(RunUntil([&] { return origin.closed == each && tunnelEnd.closed == each; }));
}

} // namespace vp::test
