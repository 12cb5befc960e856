// The pool of idle origin connections on its own, with real loopback connections: which one a
// request gets, and which it may not get.
#include "engine/OriginPool.h"
#include "tests/support/Loopback.h"

#include <QTcpServer>
#include <gtest/gtest.h>

namespace vp::test {

namespace {

// Two loopback connections are opened through a socket family, put into a pool under one
// destination key and taken back through a third socket, their local ports telling which one was
// handed out. The handlers are empty because the test polls socket state and needs no callbacks.
// The order of steps matters: the ports are read before Put, which leaves the socket it was given
// closed, and each successful Take lowers the idle count that the later checks expect.
struct NoEvents : platform::SocketEvents {
    void OnConnectionRequest(platform::Socket&, int) override {}
    void OnConnect(platform::Socket&) override {}
    void OnDataArrival(platform::Socket&, std::int64_t) override {}
    void OnSendProgress(platform::Socket&) override {}
    void OnSendComplete(platform::Socket&) override {}
    void OnClose(platform::Socket&) override {}
    void OnError(platform::Socket&, int, const std::string&) override {}
};

} // namespace

TEST(OriginPool, HandsOutTheMostRecentlyKeptConnectionThatTheRequestMayUse)
{
    EXPECT_EQ(OriginPool::Destination("Example.COM", 8080), "example.com:8080");

    QTcpServer origin;
    ASSERT_TRUE(origin.listen(QHostAddress::LocalHost, 0));
    NoEvents events;
    const std::unique_ptr<platform::SocketFactory> made = platform::MakeEpollSockets();
    platform::SocketFamily sockets(*made, &events);
    sockets.Add();
    for (int k = 0; k < 2; ++k)
        sockets(k).Connect("127.0.0.1", origin.serverPort());
    ASSERT_TRUE(RunUntil(
        [&] { return sockets(0).State() == platform::sckConnected && sockets(1).State() == platform::sckConnected; }));
    const int older = sockets(0).LocalPort(), newer = sockets(1).LocalPort();

    std::vector<std::string> log;
    KeptOriginCount kept;
    OriginPool pool(*made, kept, [&](const std::string& line) { log.push_back(line); });
    const std::string here = OriginPool::Destination("127.0.0.1", origin.serverPort());
    ASSERT_TRUE(pool.Put(here, sockets(0)));
    ASSERT_TRUE(pool.Put(here, sockets(1)));
    EXPECT_EQ(sockets(0).State(), platform::sckClosed);
    EXPECT_EQ(pool.Idle(), 2);
    EXPECT_EQ(pool.Idle(here), 2);
    EXPECT_FALSE(pool.Put(here, sockets(0))); // nothing to keep

    const std::unique_ptr<platform::Socket> takerMade = made->Make(5, &events);
    platform::Socket& taker = *takerMade;
    EXPECT_FALSE(pool.Take("elsewhere:80", taker, {}));
    // A request whose client may not reach this address gets none of them.
    EXPECT_FALSE(pool.Take(here, taker, [](const std::string&) { return false; }));
    EXPECT_EQ(pool.Idle(here), 2);
    ASSERT_TRUE(pool.Take(here, taker, [](const std::string& address) { return address == "127.0.0.1"; }));
    EXPECT_EQ(taker.LocalPort(), newer);
    EXPECT_EQ(taker.State(), platform::sckConnected);
    taker.Close();
    ASSERT_TRUE(pool.Take(here, taker, {}));
    EXPECT_EQ(taker.LocalPort(), older);
    EXPECT_EQ(pool.Idle(), 0);
    EXPECT_FALSE(pool.Take(here, taker, {}));
    EXPECT_TRUE(log.empty()); // nothing was closed
}

// Pools of several loops share one count of what they keep: at the limit a pool gives up its
// own least recently kept connection for a new one, and with none of its own it keeps nothing.
TEST(OriginPool, PoolsSharingACountKeepNoMoreThanTheLimitTogether)
{
    QTcpServer origin;
    ASSERT_TRUE(origin.listen(QHostAddress::LocalHost, 0));
    NoEvents events;
    const std::unique_ptr<platform::SocketFactory> made = platform::MakeEpollSockets();
    platform::SocketFamily sockets(*made, &events);
    for (int k = 1; k < 4; ++k)
        sockets.Add();
    for (int k = 0; k < 4; ++k)
        sockets(k).Connect("127.0.0.1", origin.serverPort());
    ASSERT_TRUE(RunUntil([&] {
        for (int k = 0; k < 4; ++k)
            if (sockets(k).State() != platform::sckConnected)
                return false;
        return true;
    }));
    const int third = sockets(2).LocalPort();

    KeptOriginCount kept;
    OriginPool first(*made, kept, {}), second(*made, kept, {});
    first.limits.total = second.limits.total = 2;
    const std::string here = OriginPool::Destination("127.0.0.1", origin.serverPort());
    ASSERT_TRUE(first.Put(here, sockets(0)));
    ASSERT_TRUE(first.Put(here, sockets(1)));
    EXPECT_FALSE(second.Put(here, sockets(2)));
    EXPECT_EQ(sockets(2).State(), platform::sckConnected); // left to its owner
    EXPECT_EQ(kept.Taken(), 2);
    ASSERT_TRUE(first.Put(here, sockets(2))); // its least recently kept goes for it
    EXPECT_EQ(first.Idle(), 2);
    EXPECT_EQ(kept.Taken(), 2);

    const std::unique_ptr<platform::Socket> taker = made->Make(9, &events);
    ASSERT_TRUE(first.Take(here, *taker, {}));
    EXPECT_EQ(taker->LocalPort(), third);
    EXPECT_EQ(kept.Taken(), 1);
    ASSERT_TRUE(second.Put(here, sockets(3)));
    EXPECT_EQ(kept.Taken(), 2);
    ASSERT_TRUE(second.Put(here, *taker)); // for its own one, not for the first's
    EXPECT_EQ(first.Idle(), 1);
    EXPECT_EQ(second.Idle(), 1);
    EXPECT_EQ(kept.Taken(), 2);
    first.Clear();
    second.Clear();
    EXPECT_EQ(kept.Taken(), 0);
}

} // namespace vp::test
