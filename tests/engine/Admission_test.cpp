// Who is served while UseAuthentication is off, over loopback. Every loopback client is a
// client of this machine, so here they are all served, for every destination, whatever
// AllowedClients lists; the refusal of outside clients, and of outside clients asking for
// this machine's loopback, needs a second machine and is shown by tests/netns.
#include "tests/engine/EngineFixture.h"

#include <QTcpSocket>
#include <optional>
#include <sys/socket.h>

namespace vp::test {

namespace {

// One request with "Connection: close" from a client bound to `from`, sent to the proxy
// at `proxy`; returns everything received until the proxy closes (bounded in time).
std::string Exchange(const std::string& from, const std::string& proxy, int port, const std::string& request)
{
    QTcpSocket s;
    if (!from.empty() && !s.bind(QHostAddress(QString::fromStdString(from)), 0))
        return "bind failed";
    s.connectToHost(QHostAddress(QString::fromStdString(proxy)), static_cast<quint16>(port));
    if (!RunUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }, 3000))
        return "connect failed";
    const linger reset{1, 0}; // no TIME_WAIT left behind, whoever closes first
    ::setsockopt(static_cast<int>(s.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    s.write(request.data(), static_cast<qint64>(request.size()));
    std::string received;
    RunUntil([&] {
        received += s.readAll().toStdString();
        return s.state() != QAbstractSocket::ConnectedState;
    });
    received += s.readAll().toStdString();
    return received;
}

std::string Get(const std::string& authority, const std::string& path)
{
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
}

bool HaveIpv6Loopback()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

} // namespace

class Admission : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_FALSE(context.settings.UseAuthentication);
    }
};

TEST_F(Admission, LoopbackClientsAreServedWhateverAllowedClientsLists)
{
    TestOrigin origin([](const ReceivedRequest& r) { return Response("200 OK", "served " + r.RequestLine()); });
    struct Client {
        const char* bind;
        const char* proxy;    // the proxy address it connects to
        const char* recorded; // the address the statistics know it by
    };
    std::vector<Client> clients = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {"127.0.0.2", "127.0.0.1", "127.0.0.2"},
        {"127.255.255.254", "127.0.0.1", "127.255.255.254"},
    };
    if (HaveIpv6Loopback())
        clients.push_back({"::1", "::1", "::1"});
    const char* lists[] = {"", "198.18.0.0/15", "not an address, 10.0.0.0/99,,"};
    for (const char* list : lists) {
        context.settings.AllowedClients = list;
        for (const Client& c : clients) {
            SCOPED_TRACE(std::string(c.bind) + " with AllowedClients=" + list);
            const std::string answer = Exchange(c.bind, c.proxy, port, Get(origin.Authority(), "/x"));
            EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 200 OK");
            EXPECT_EQ(BodyOf(answer), "served GET /x HTTP/1.1");
        }
    }
    for (const Client& c : clients) {
        SCOPED_TRACE(c.recorded);
        const std::optional<Cconnection> record = context.ConnectionStats.Item(c.recorded);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->Stat_Connect_Count, static_cast<std::int32_t>(std::size(lists)));
    }
    EXPECT_EQ(context.ConnectionStats.Count(), static_cast<std::int32_t>(clients.size()));
}

TEST_F(Admission, LoopbackClientsReachThisMachinesLoopbackInEveryForm)
{
    TestOrigin v4([](const ReceivedRequest& r) { return Response("200 OK", "v4 " + r.RequestLine()); });
    const std::string p4 = std::to_string(v4.Port());
    std::unique_ptr<TestOrigin> v6;
    if (HaveIpv6Loopback())
        v6 = std::make_unique<TestOrigin>(
            [](const ReceivedRequest& r) { return Response("200 OK", "v6 " + r.RequestLine()); }, "::1");
    context.settings.TunnelPorts = "443," + p4;
    struct Case {
        std::string request;
        std::string expected; // status line, and the body when there is one
    };
    std::vector<Case> cases = {
        {Get("127.0.0.1:" + p4, "/a"), "HTTP/1.1 200 OK v4 GET /a HTTP/1.1"},
        {Get("localhost:" + p4, "/b"), "HTTP/1.1 200 OK v4 GET /b HTTP/1.1"},
        {Get("127.1:" + p4, "/c"), "HTTP/1.1 200 OK v4 GET /c HTTP/1.1"},
        {Get("2130706433:" + p4, "/d"), "HTTP/1.1 200 OK v4 GET /d HTTP/1.1"},
        {"GET /e HTTP/1.1\r\nHost: 127.0.0.1:" + p4 + "\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK v4 GET /e HTTP/1.1"},
        {"CONNECT 127.0.0.1:" + p4 + " HTTP/1.1\r\nHost: 127.0.0.1:" + p4 + "\r\n\r\n",
         "HTTP/1.1 200 Connection established "},
    };
    if (v6)
        cases.push_back({Get("[::1]:" + std::to_string(v6->Port()), "/f"), "HTTP/1.1 200 OK v6 GET /f HTTP/1.1"});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request);
        if (k.request.rfind("CONNECT", 0) == 0) {
            ResettingClient c(port, "127.0.0.2");
            ASSERT_TRUE(c.WaitConnected());
            c.Send(k.request);
            // The answer to CONNECT has no body and no length: it ends with its empty line.
            ASSERT_TRUE(RunUntil([&] { return c.Received().find("\r\n\r\n") != std::string::npos; }));
            const std::string established = c.Received().substr(0, c.Received().find("\r\n\r\n") + 4);
            c.Received().erase(0, established.size());
            EXPECT_EQ(StatusLineOf(established) + " " + BodyOf(established), k.expected);
            // The tunnel reaches the origin: a request sent through it is answered.
            c.Send("GET /tunnelled HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(BodyOf(c.ReadResponse()), "v4 GET /tunnelled HTTP/1.1");
            continue;
        }
        const std::string answer = Exchange("127.0.0.2", "127.0.0.1", port, k.request);
        EXPECT_EQ(StatusLineOf(answer) + " " + BodyOf(answer), k.expected);
    }
}

} // namespace vp::test
