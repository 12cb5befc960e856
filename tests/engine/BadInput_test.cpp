// Bad input at the listener: the proxy keeps serving a normal client throughout, and its
// memory stays bounded.
#include "platform/System.h"
#include "tests/engine/EngineFixture.h"

#include <random>

namespace vp::test {

using BadInput = EngineTest;

namespace {

std::string Get(const std::string& authority)
{
    return "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

} // namespace

TEST_F(BadInput, GarbageHugeLinesAndEndlessHeadersCloseOnlyTheirOwnConnection)
{
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "normal"); });
    // The fixed seed gives the same garbage on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string garbage(300000, '\0');
    for (char& c : garbage)
        c = static_cast<char>(rng());
    struct Case {
        const char* name;
        std::string bytes;
        bool answered; // with an answer of the proxy, rather than only closed
    } cases[] = {
        {"binary garbage", garbage, false},
        {"garbage with an empty line", "\x01\x02\xff\xfe\r\n\r\n", true},
        {"a request line of 1 MiB", "GET http://" + std::string(1 << 20, 'a') + "/ HTTP/1.1\r\n\r\n", false},
        {"a header that never ends", "GET http://h/ HTTP/1.1\r\n" + std::string(200000, 'X') + ": y\r\n", false},
    };
    // Read after the case texts are built, so their 300,000 octets and 1 MiB do not count as
    // growth of the proxy.
    const std::int64_t before = ResidentKiB();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient bad(port);
        ASSERT_TRUE(bad.WaitConnected());
        bad.Send(c.bytes);
        EXPECT_TRUE(bad.WaitClosed());
        if (c.answered) {
            EXPECT_EQ(StatusLineOf(bad.Received()), "HTTP/1.0 400 Bad Request");
        }
        // A normal fetch after each bad client shows that the proxy still serves; it is the one
        // request per round that may reach the origin.
        EXPECT_EQ(BodyOf(Fetch(Get(origin.Authority()))), "normal");
    }
    // Four rounds, four normal requests: a higher count would mean that some of the bad bytes were
    // forwarded.
    EXPECT_TRUE(origin.requests.size() == std::size(cases));
    EXPECT_LT(ResidentKiB() - before, 32 * 1024);
}

TEST_F(BadInput, FiveHundredIdleConnectionsDoNotStopANormalClient)
{
    // Both ends of the 500 connections are in this process, so they alone need about 1,000
    // descriptors.
    platform::RaiseOpenFileLimit();
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "still served"); });
    const std::int64_t before = ResidentKiB();
    std::vector<std::unique_ptr<TestClient>> idle;
    for (int k = 0; k < 500; ++k)
        idle.push_back(std::make_unique<TestClient>(port));
    // The fetches must not begin before the proxy has counted all 500 clients as open.
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 500; }, 10000)) << engine->OpenConnections();
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(BodyOf(Fetch(Get(origin.Authority()))), "still served");
    if (ResidentMemoryIsOurs()) { // a sanitizer's shadow of four loops' memory would pass it
        EXPECT_LT(ResidentKiB() - before, 64 * 1024);
    }
    // Destroying the clients closes their sockets, and the proxy must notice that and bring its
    // count back to 0.
    idle.clear();
    EXPECT_TRUE(RunUntil([&] { return engine->OpenConnections() == 0; }, 10000));
}

} // namespace vp::test
