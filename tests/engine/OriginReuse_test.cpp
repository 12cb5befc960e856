// Origin connections kept alive between requests: after an answer that ended by its framing the
// connection waits for the next request to the same place, from any client, within its limits;
// nothing of one request stays on it, and a request the origin closed a kept connection on
// before answering is sent again when that is safe.
#include "engine/AccessLog.h"
#include "tests/engine/EngineFixture.h"

namespace vp::test {

namespace {

std::string Get(const std::string& authority, const std::string& path = "/", const std::string& extra = "",
                const std::string& version = "HTTP/1.1")
{
    return "GET http://" + authority + path + " " + version + "\r\nHost: " + authority + "\r\n" + extra + "\r\n";
}

std::string Echo(const ReceivedRequest& r)
{
    return Response("200 OK", r.RequestLine());
}

} // namespace

using OriginReuse = EngineTest;

TEST_F(OriginReuse, SequentialRequestsOfOneClientGoOnOneOriginConnection)
{
    TestOrigin origin(Echo);
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    for (const char* path : {"/1", "/2", "/3"}) {
        c.Send(Get(origin.Authority(), path));
        EXPECT_EQ(BodyOf(c.ReadResponse()), std::string("GET ") + path + " HTTP/1.1");
        EXPECT_EQ(engine->IdleOriginConnections(), 1);
    }
    EXPECT_EQ(origin.connections, 1);
    ASSERT_EQ(origin.requests.size(), 3u);
    EXPECT_EQ(origin.requests[2].onConnection, 3);
    EXPECT_TRUE(view.Logged("Reusing the connection to server 127.0.0.1:" + std::to_string(origin.Port())));
}

// Clients that take turns, whatever their own connection asks for, share the origin's: the
// forwarded request never carries the client's connection fields and asks to keep it open.
TEST_F(OriginReuse, ClientsTakingTurnsShareTheConnectionWhateverTheirOwnConnectionSays)
{
    VP_ONE_LOOP_ONLY(*engine, "two clients share an origin connection only through one loop's pool");
    TestOrigin origin(Echo);
    struct Case {
        const char* extra;
        const char* version;
        const char* originGets; // the Connection line the origin gets, or "" for none
    };
    const Case cases[] = {
        {"", "HTTP/1.1", ""},
        {"Connection: close\r\n", "HTTP/1.1", ""},
        {"Proxy-Connection: keep-alive\r\nKeep-Alive: 300\r\n", "HTTP/1.1", ""},
        {"", "HTTP/1.0", "keep-alive"},
        {"Connection: close\r\n", "HTTP/1.0", "keep-alive"},
    };
    std::unique_ptr<TestClient> clients[2];
    auto connect = [&](std::size_t k) {
        clients[k] = std::make_unique<TestClient>(port);
        return clients[k]->WaitConnected();
    };
    ASSERT_TRUE(connect(0) && connect(1));
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& k = cases[n];
        SCOPED_TRACE(std::string(k.version) + " " + k.extra);
        TestClient& c = *clients[n % 2];
        c.Send(Get(origin.Authority(), "/" + std::to_string(n), k.extra, k.version));
        EXPECT_EQ(StatusLineOf(c.ReadResponse()), "HTTP/1.1 200 OK");
        ASSERT_EQ(origin.requests.size(), n + 1);
        const std::string& h = origin.requests[n].header;
        EXPECT_FALSE(HasField(h, "Proxy-Connection") || HasField(h, "Keep-Alive")) << h;
        if (*k.originGets)
            EXPECT_NE(h.find(std::string("\r\nConnection: ") + k.originGets + "\r\n"), std::string::npos) << h;
        else
            EXPECT_FALSE(HasField(h, "Connection")) << h;
        // A client that asked for the end of its connection gets it; the origin's stays.
        if (std::string(k.extra).find("close") != std::string::npos || std::string(k.version) == "HTTP/1.0") {
            EXPECT_TRUE(c.WaitClosed());
            ASSERT_TRUE(connect(n % 2));
        }
    }
    EXPECT_EQ(origin.connections, 1);
    EXPECT_EQ(origin.requests.back().onConnection, static_cast<int>(std::size(cases)));
}

TEST_F(OriginReuse, NothingOfOneRequestAppearsOnTheNextOfTheKeptConnection)
{
    VP_ONE_LOOP_ONLY(*engine, "two clients share an origin connection only through one loop's pool");
    TestOrigin origin(Echo);
    Fetch(Get(origin.Authority(), "/private",
              "Authorization: Basic YWxpY2U6c2VjcmV0\r\nCookie: session=alice\r\nX-Client: alice\r\n"));
    Fetch(Get(origin.Authority(), "/public"));
    ASSERT_EQ(origin.requests.size(), 2u);
    EXPECT_EQ(origin.requests[1].connection, origin.requests[0].connection);
    const std::string& next = origin.requests[1].header;
    for (const char* name : {"Authorization", "Cookie", "X-Client"})
        EXPECT_FALSE(HasField(next, name)) << name << " in\n" << next;
    EXPECT_EQ(next.find("alice"), std::string::npos) << next;
    EXPECT_EQ(next.find("YWxpY2U6c2VjcmV0"), std::string::npos) << next;
    EXPECT_EQ(origin.requests[1].RequestLine(), "GET /public HTTP/1.1");
}

// A kept connection that the origin closes while it waits is dropped at once; the next
// request then gets a new one, and no request fails.
TEST_F(OriginReuse, AnOriginThatClosesIdleConnectionsCostsNoRequest)
{
    TestOrigin origin(Echo);
    origin.closeIdleAfterMs = 600; // well past the 150 ms below, also for a sanitizer build under load
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        c.Send(Get(origin.Authority(), "/" + std::to_string(round)));
        EXPECT_EQ(StatusLineOf(c.ReadResponse()), "HTTP/1.1 200 OK");
        EXPECT_EQ(engine->IdleOriginConnections(), 1);
        RunFor(150);
        c.Send(Get(origin.Authority(), "/again" + std::to_string(round)));
        EXPECT_EQ(StatusLineOf(c.ReadResponse()), "HTTP/1.1 200 OK"); // before the origin's limit: reused
        ASSERT_TRUE(RunUntil([&] { return engine->IdleOriginConnections() == 0; }, 2000));
    }
    EXPECT_EQ(origin.connections, 3);
    for (const ReceivedRequest& r : origin.requests)
        EXPECT_EQ(r.onConnection, r.RequestLine().find("again") != std::string::npos ? 2 : 1) << r.RequestLine();
    EXPECT_TRUE(view.Logged("Closing the idle connection to 127.0.0.1:" + std::to_string(origin.Port()) +
                            ": the origin closed it"));
}

TEST_F(OriginReuse, IdleConnectionsStayWithinTheirLimits)
{
    VP_ONE_LOOP_ONLY(*engine, "the limits of the origin pool are each loop's own");
    // Three at once to one destination, two kept for it: the least recently kept goes once it
    // has waited a while unused.
    Single().OriginPoolLimits().perDestination = 2;
    Single().OriginPoolLimits().beyondLimitMs = 100;
    TestOrigin origin(Echo);
    {
        TestClient a(port), b(port), c(port);
        ASSERT_TRUE(a.WaitConnected() && b.WaitConnected() && c.WaitConnected());
        for (TestClient* k : {&a, &b, &c})
            k->Send(Get(origin.Authority()));
        for (TestClient* k : {&a, &b, &c})
            EXPECT_EQ(StatusLineOf(k->ReadResponse()), "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(origin.connections, 3);
    EXPECT_EQ(engine->IdleOriginConnections(), 3);
    EXPECT_TRUE(RunUntil([&] { return origin.endedByPeer == 1; }, 1000));
    EXPECT_EQ(engine->IdleOriginConnections(), 2);

    // Two destinations, one kept in all: the newer one stays, at once.
    Single().OriginPoolLimits().total = 1;
    TestOrigin other(Echo);
    Fetch(Get(other.Authority()));
    EXPECT_EQ(engine->IdleOriginConnections(), 1);
    EXPECT_TRUE(RunUntil([&] { return origin.endedByPeer == 3; }));
    Fetch(Get(other.Authority()));
    EXPECT_EQ(other.connections, 1);

    // Idle too long: closed.
    Single().OriginPoolLimits().idleMs = 200;
    Fetch(Get(other.Authority()));
    EXPECT_EQ(engine->IdleOriginConnections(), 1);
    EXPECT_TRUE(RunUntil([&] { return other.endedByPeer == 1; }, 2000));
    EXPECT_EQ(engine->IdleOriginConnections(), 0);
    EXPECT_EQ(other.connections, 1);
}

// The origin ends a kept connection on the second request it carries, before answering: an
// idempotent request that went out whole goes once more on a new connection; a POST gets 502.
TEST_F(OriginReuse, ARequestTheOriginDroppedOnAKeptConnectionIsSentAgainOnlyWhenIdempotent)
{
    struct Case {
        const char* method;
        TestOrigin::Hangup how;
        const char* status; // what the client gets
    };
    const Case cases[] = {
        {"GET", TestOrigin::Hangup::Close, "200 OK"},           {"GET", TestOrigin::Hangup::Reset, "200 OK"},
        {"HEAD", TestOrigin::Hangup::Close, "200 OK"},          {"PUT", TestOrigin::Hangup::Reset, "200 OK"},
        {"DELETE", TestOrigin::Hangup::Close, "200 OK"},        {"POST", TestOrigin::Hangup::Close, "502 Bad Gateway"},
        {"POST", TestOrigin::Hangup::Reset, "502 Bad Gateway"}, {"PATCH", TestOrigin::Hangup::Close, "502 Bad Gateway"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.method) + (k.how == TestOrigin::Hangup::Reset ? " reset" : " closed"));
        TestOrigin origin(Echo);
        origin.hangup = [&](const ReceivedRequest& r) { return r.onConnection == 2 ? k.how : TestOrigin::Hangup::No; };
        const std::int64_t counted = context.counters.RequestCount;
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        c.Send(Get(origin.Authority(), "/first"));
        ASSERT_EQ(StatusLineOf(c.ReadResponse()), "HTTP/1.1 200 OK");
        const std::string body = std::string(k.method) == "PUT" || std::string(k.method) == "POST" ? "payload" : "";
        c.Send(std::string(k.method) + " http://" + origin.Authority() + "/second HTTP/1.1\r\nHost: " +
               origin.Authority() + "\r\n" + (body.empty() ? "" : "Content-Length: 7\r\n") + "\r\n" + body);
        const std::string answer = c.ReadResponse(k.method);
        EXPECT_EQ(StatusLineOf(answer), std::string("HTTP/1.1 ") + k.status) << answer;
        const bool again = std::string(k.status) == "200 OK";
        if (std::string(k.method) == "GET") {
            EXPECT_EQ(context.counters.RequestCount - counted, 2); // a request sent again still counts once
        }
        EXPECT_EQ(origin.connections, again ? 2 : 1);
        ASSERT_EQ(origin.requests.size(), again ? 3u : 2u);
        if (again) {
            EXPECT_EQ(origin.requests[2].header, origin.requests[1].header);
            EXPECT_EQ(origin.requests[2].body, body);
            EXPECT_EQ(origin.requests[2].onConnection, 1);
        } else {
            EXPECT_NE(BodyOf(answer).find("before a response header came"), std::string::npos) << answer;
        }
    }
}

// However the connections spread over the loops, what all loops keep together stays within
// the one limit of 256, and up to it everything is kept.
TEST_F(OriginReuse, IdleConnectionsOfEveryLoopStayWithinOneLimit)
{
    constexpr int origins = 48, clientsEach = 8; // 8 to a destination are kept on every loop
    constexpr int limit = 256;
    std::vector<std::unique_ptr<TestOrigin>> servers;
    for (int o = 0; o < origins; ++o)
        servers.push_back(std::make_unique<TestOrigin>(Echo));
    int most = 0;
    for (const auto& origin : servers) {
        std::vector<std::unique_ptr<TestClient>> clients;
        for (int k = 0; k < clientsEach; ++k) {
            clients.push_back(std::make_unique<TestClient>(port));
            ASSERT_TRUE(clients.back()->WaitConnected());
        }
        for (auto& c : clients)
            c->Send(Get(origin->Authority()));
        for (auto& c : clients)
            ASSERT_EQ(StatusLineOf(c->ReadResponse()), "HTTP/1.1 200 OK");
        most = std::max(most, engine->IdleOriginConnections());
    }
    int made = 0;
    for (const auto& origin : servers)
        made += origin->connections;
    ASSERT_GT(made, limit + 32) << "too few connections were made to meet the limit";
    EXPECT_LE(most, limit);
    EXPECT_EQ(engine->IdleOriginConnections(), limit);
    EXPECT_EQ(context.KeptOrigins.Taken(), limit);
}

TEST_F(OriginReuse, ThroughAnUpstreamProxyRequestsForEveryHostShareItsConnection)
{
    TestOrigin upstream(Echo);
    context.settings.UseProxy = true;
    context.settings.UpstreamProxy = {"127.0.0.1", upstream.Port()};
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    for (const char* host : {"one.invalid", "two.invalid", "one.invalid"}) {
        c.Send(Get(host, "/x"));
        EXPECT_EQ(BodyOf(c.ReadResponse()), std::string("GET http://") + host + "/x HTTP/1.1");
    }
    EXPECT_EQ(upstream.connections, 1);
}

using CachedOriginReuse = CachingEngineTest;

// The conditional GET that validates a copy is one message on the kept connection like any
// other: a 304 leaves the connection for the next request.
TEST_F(CachedOriginReuse, ValidationsGoOnTheKeptConnection)
{
    TestOrigin origin([](const ReceivedRequest& r) {
        if (HasField(r.header, "If-None-Match"))
            return std::string("HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nCache-Control: no-cache\r\n\r\n");
        return Response("200 OK", "the copy", {"ETag: \"v1\"", "Cache-Control: no-cache"});
    });
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    for (int k = 0; k < 3; ++k) {
        c.Send(Get(origin.Authority(), "/page"));
        EXPECT_EQ(BodyOf(c.ReadResponse()), "the copy");
    }
    ASSERT_EQ(origin.requests.size(), 3u);
    EXPECT_TRUE(HasField(origin.requests[2].header, "If-None-Match"));
    EXPECT_EQ(origin.connections, 1);
    EXPECT_EQ(engine->IdleOriginConnections(), 1);
}

} // namespace vp::test
