// The engine on four loops over loopback: one connection limit and one table of slot numbers
// for all of them, one cache, the counters summed, and Stop, Start and shut-down that leave
// no connection and no thread behind.
#include "engine/EngineGroup.h"
#include "tests/engine/EngineFixture.h"

#include <filesystem>
#include <map>
#include <set>
#include <unistd.h>

namespace vp::test {
namespace {

// Runs an EngineGroup of four loops against loopback clients and origins. SetUp only fills the
// context; a test then makes the group and starts it on a port, mostly through Start. From there
// the loops work on threads of their own, so the tests poll with RunUntil for what happens in its
// own time, and look inside a loop with Call, which runs a function on that loop's engine and
// hands back its result. The context and the view are shared by all loops and have to outlive the
// group.
constexpr int LoopCount = 4;

// The request line carries the whole URL, as a client sends it to a proxy, so the path must begin
// with a slash.
std::string Get(const std::string& authority, const std::string& path)
{
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

class LoopsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        context.AppFolder = app.Path();
        SetDefaultSettings(context.settings);
        port = FreePort();
        context.settings.ListeningPort = port;
    }
    // A test's own clients and origins are gone by now, but the context and the view that the
    // group refers to still exist.
    void TearDown() override { group.reset(); }

    // A failed ASSERT leaves only this function, not the test that called it, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    void Start(bool withCache = false)
    {
        // The cache goes into the context before the group is built from it, while no loop is
        // running.
        if (withCache) {
            ASSERT_TRUE(EnableCache(context));
        }
        group = std::make_unique<EngineGroup>(context, view, LoopCount);
        ASSERT_EQ(group->Loops(), LoopCount);
        ASSERT_TRUE(group->StartProxy(port)) << group->ListenError();
    }

    // The loop and the slot number of the client's connection; {-1, 0} until a loop took it.
    std::pair<int, int> Holder(TestClient& c) const
    {
        // The client's local port is the remote port of the socket the proxy accepted for it,
        // which ties the two ends together.
        const int local = c.Socket().localPort();
        for (int k = 0; k < group->Loops(); ++k) {
            const int slot = group->Call(k, [local](ProxyEngine& e) {
                // Slot numbers begin at 1, which leaves 0 free to mean "not on this loop". A loop
                // has made only some of the numbers, so HasSlot must come before sckServer.
                for (int i = 1; i < e.SlotCount(); ++i)
                    if (e.HasSlot(i) && e.sckServer(i).State() != platform::sckClosed &&
                        e.sckServer(i).RemotePort() == local)
                        return i;
                return 0;
            });
            if (slot != 0)
                return {k, slot};
        }
        return {-1, 0};
    }
    std::pair<int, int> WaitHolder(TestClient& c) const
    {
        // The predicate stores what it finds, so the pair returned is the one that ended the wait.
        // After a timeout it is still {-1, 0}, which callers have to check.
        std::pair<int, int> h{-1, 0};
        RunUntil([&] { return (h = Holder(c)).first >= 0; }, 3000);
        return h;
    }
    // Open connections per loop.
    std::vector<int> PerLoop() const
    {
        // The index is the loop's number. The loops are asked one after another, so this is no
        // single snapshot while connections come and go.
        std::vector<int> open;
        for (int k = 0; k < group->Loops(); ++k)
            open.push_back(group->Call(k, [](ProxyEngine& e) { return e.OpenConnections(); }));
        return open;
    }

    TempFolder app;
    ProxyContext context;
    RecordingView view;
    // Declared after the context and the view, so it would be destroyed before them even without
    // TearDown.
    std::unique_ptr<EngineGroup> group;
    int port = 0;
};

TEST_F(LoopsTest, TheConnectionLimitIsOneLimitOverAllLoops)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    context.settings.MaximumConnection = 3;
    group->SettingsChanged();
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "served"); });
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int k = 0; k < 6; ++k) {
        clients.push_back(std::make_unique<TestClient>(port));
        ASSERT_TRUE(clients.back()->WaitConnected());
    }
    // All six are open before the first request goes out: a connection over the limit is accepted,
    // and refused only when it asks for something.
    ASSERT_TRUE(RunUntil([&] { return group->OpenConnections() == 6; }));
    for (auto& c : clients)
        c->Send(Get(origin.Authority(), "/limit"));
    std::map<std::string, int> statuses;
    for (auto& c : clients)
        ++statuses[StatusLineOf(c->ReadResponse())];
    EXPECT_EQ(statuses["HTTP/1.1 200 OK"], 3);
    EXPECT_EQ(statuses["HTTP/1.0 403 Forbidden"], 3);
    // The lookups above add a missing key with 0, so two entries mean that no other status came. A
    // client left without a response would have added a third.
    EXPECT_EQ(statuses.size(), 2u);
    EXPECT_EQ(origin.requests.size(), 3u);
}

TEST_F(LoopsTest, SlotNumbersAreHandedOutLowestFreeFirstAcrossLoops)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    constexpr int Clients = 12;
    std::vector<std::unique_ptr<TestClient>> clients;
    std::map<int, int> clientOf; // slot number -> client
    std::set<int> loopsUsed;
    for (int k = 0; k < Clients; ++k) {
        clients.push_back(std::make_unique<TestClient>(port));
        ASSERT_TRUE(clients.back()->WaitConnected());
        // Waiting until a loop holds this client before the next one connects is what makes the
        // order of the numbers certain.
        const auto [loop, slot] = WaitHolder(*clients.back());
        ASSERT_GE(loop, 0);
        // One after another, each takes the next number, whichever loop accepted it.
        EXPECT_EQ(slot, k + 1);
        clientOf[slot] = k;
        loopsUsed.insert(loop);
    }
    // Which loop accepts is the kernel's choice; with all twelve on one loop, the numbers would
    // show nothing about sharing between loops.
    EXPECT_GT(loopsUsed.size(), 1u) << "the kernel gave every connection to one loop";
    EXPECT_EQ(group->OpenConnections(), Clients);
    // Each loop made the slots of its own numbers only: together, one slot per number.
    int made = 0;
    for (int k = 0; k < group->Loops(); ++k)
        made += group->Call(k, [](ProxyEngine& e) {
            int n = 0;
            for (int i = 1; i < e.SlotCount(); ++i)
                n += e.HasSlot(i) ? 1 : 0;
            return n;
        });
    EXPECT_EQ(made, Clients);

    // Numbers 2 and 5 come free, whichever loops held them; the next two connections take
    // them, lowest first, on whatever loop accepts them.
    clients[static_cast<std::size_t>(clientOf[5])].reset();
    // Number 5 was closed just before 2, so handing numbers out in the order of their release
    // would give 5 first and fail below.
    clients[static_cast<std::size_t>(clientOf[2])].reset();
    // A number is free only once its loop has noticed the close. Connecting earlier could yield 13
    // instead of 2.
    ASSERT_TRUE(RunUntil([&] { return group->OpenConnections() == Clients - 2; }));
    // The two gaps are filled first, then comes 12 + 1 = 13. The new clients stay in the vector,
    // because closing one would free its number again.
    for (int expected : {2, 5, Clients + 1}) {
        clients.push_back(std::make_unique<TestClient>(port));
        ASSERT_TRUE(clients.back()->WaitConnected());
        EXPECT_EQ(WaitHolder(*clients.back()).second, expected);
    }
}

TEST_F(LoopsTest, ACopyStoredThroughOneLoopIsServedByTheOthersAndTheCountersAreTheSum)
{
    ASSERT_NO_FATAL_FAILURE(Start(true));
    context.settings.HeadEnabled = false; // a fresh copy is answered without asking the origin
    group->SettingsChanged();
    TestOrigin origin([](const ReceivedRequest&) {
        return Response("200 OK", PatternBody(20000), {"Cache-Control: max-age=600", "Content-Type: text/plain"});
    });
    const std::string request = Get(origin.Authority(), "/shared.txt");
    // Each fetch opens a new connection, so that another loop may get it. The loop is looked up
    // before the request is sent, while the connection is sure to be open. If connecting fails,
    // the empty string fails the caller's comparison of bodies.
    auto fetch = [&](int* loop) {
        TestClient c(port);
        if (!c.WaitConnected())
            return std::string();
        *loop = WaitHolder(c).first;
        c.Send(request);
        return c.ReadResponse();
    };
    int storedBy = -1;
    ASSERT_EQ(BodyOf(fetch(&storedBy)), PatternBody(20000));
    RequestHeaderRecord record;
    record.Url = origin.Authority() + "/shared.txt";
    CacheRow row;
    // The client can have the whole body before the copy is stored; a repeat sent too early would
    // go to the origin and spoil the count of one.
    ASSERT_TRUE(RunUntil([&] { return context.cache->Resource_Exist_Into_Cache(record, row); }));

    constexpr int Repeats = 16;
    std::set<int> servedBy;
    for (int k = 0; k < Repeats; ++k) {
        int loop = -1;
        const std::string response = fetch(&loop);
        ASSERT_EQ(BodyOf(response), PatternBody(20000)) << k;
        servedBy.insert(loop);
    }
    EXPECT_EQ(origin.requests.size(), 1u); // every repeat came from the cache
    // With the copy stored by loop 0 and repeats served by 0 and 2, loop 2 remains: it answered
    // from a copy it did not store.
    servedBy.erase(storedBy);
    EXPECT_FALSE(servedBy.empty()) << "every repeat came to the loop that stored the copy";

    // What the view was told last is what all loops counted together.
    EXPECT_TRUE(RunUntil([&] {
        // The first fetch was a miss, so 16 repeats make 17 requests and 16 hits.
        return view.counters.RequestCount == Repeats + 1 && view.counters.CacheHitCount == Repeats;
    })) << view.counters.RequestCount.Value()
        << " requests, " << view.counters.CacheHitCount.Value() << " hits";
    EXPECT_EQ(context.counters.RequestCount, Repeats + 1);
    EXPECT_EQ(context.counters.CacheHitCount, Repeats);
}

TEST_F(LoopsTest, StoreResourceStoresWhatNumberOneCarriedLastWhicheverLoopHadIt)
{
    ASSERT_NO_FATAL_FAILURE(Start(true));
    TestOrigin origin([](const ReceivedRequest& r) {
        // The body is the request line, so "/first" and "/second" have different contents.
        return Response("200 OK", r.RequestLine(), {"Cache-Control: max-age=600", "Content-Type: text/plain"});
    });
    // Connection number 1 on one loop, then number 1 again on another: the second is the
    // one the button stores.
    int firstLoop = -1;
    {
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        const auto [loop, slot] = WaitHolder(c);
        ASSERT_EQ(slot, 1);
        firstLoop = loop;
        c.Send(Get(origin.Authority(), "/first"));
        ASSERT_FALSE(c.ReadResponse().empty());
    }
    // Number 1 has to be free again, or the next client would get 2.
    ASSERT_TRUE(RunUntil([&] { return group->OpenConnections() == 0; }));
    bool otherLoop = false;
    // The kernel picks the loop, so this connects until a different one has number 1. Attempts on
    // the first loop send nothing, which leaves "/first" as the last request that loop carried
    // there.
    for (int attempt = 0; attempt < 32 && !otherLoop; ++attempt) {
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        const auto [loop, slot] = WaitHolder(c);
        ASSERT_EQ(slot, 1);
        otherLoop = loop != firstLoop;
        if (otherLoop) {
            c.Send(Get(origin.Authority(), "/second"));
            ASSERT_FALSE(c.ReadResponse().empty());
        }
        // The client is still in scope, so it is closed here by hand; the wait for zero
        // connections could not succeed otherwise.
        c.Socket().abort();
        ASSERT_TRUE(RunUntil([&] { return group->OpenConnections() == 0; }));
    }
    ASSERT_TRUE(otherLoop) << "32 connections in a row came to the same loop";
    group->StopProxy();

    // Both are asked for after the stop, so what number 1 carried last has to outlast its
    // connection.
    const StoreOutcome first = group->StoreResource(origin.Authority() + "/first");
    const StoreOutcome second = group->StoreResource(origin.Authority() + "/second");
    EXPECT_FALSE(first.Stored);
    EXPECT_NE(first.Reason.find("is not the request of slot 1"), std::string::npos) << first.Reason;
    EXPECT_TRUE(second.Stored) << second.Reason;
}

TEST_F(LoopsTest, StopDuringTransfersOnEveryLoopLeavesNoConnectionAndStartServesAgain)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // A response that never ends: every transfer is in flight when the proxy stops.
    TestOrigin origin([](const ReceivedRequest& r) {
        // The header promises 10,000,000 bytes and only 30,000 follow, so the proxy keeps waiting
        // for the rest.
        if (r.RequestLine().find("/endless") != std::string::npos)
            return "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + std::string(30000, 'x');
        return Response("200 OK", "again");
    });
    std::vector<std::unique_ptr<TestClient>> clients;
    auto everyLoopBusy = [&] {
        const std::vector<int> open = PerLoop();
        // Open counts of {3, 0, 2, 1} hold one zero, so a loop is still idle.
        return std::count(open.begin(), open.end(), 0) == 0;
    };
    while (!everyLoopBusy() && clients.size() < 64) {
        clients.push_back(std::make_unique<TestClient>(port));
        ASSERT_TRUE(clients.back()->WaitConnected());
        // Once a loop holds the client, the next look at the counts includes it.
        ASSERT_GE(WaitHolder(*clients.back()).first, 0);
        clients.back()->Send(Get(origin.Authority(), "/endless"));
    }
    ASSERT_TRUE(everyLoopBusy()) << clients.size() << " connections left a loop without one";
    ASSERT_TRUE(RunUntil([&] { return origin.requests.size() == clients.size(); }));
    // Each client has received data through the proxy, so the stop hits running transfers and not
    // requests still on their way.
    ASSERT_TRUE(RunUntil([&] {
        for (auto& c : clients)
            if (c->Received().size() < 30000)
                return false;
        return true;
    }));

    group->StopProxy();
    // The log tells the start and the stop once, not once per loop.
    auto times = [&](const std::string& line) { return std::count(view.log.begin(), view.log.end(), line); };
    EXPECT_EQ(times("Initializing Proxy Server"), 1);
    EXPECT_EQ(times("Listening on port " + std::to_string(port)), 1);
    EXPECT_EQ(times("Disconnecting all connection"), 1);
    EXPECT_EQ(times("Proxy server stopped"), 1);
    EXPECT_FALSE(group->Listening());
    // These counts are read without polling: StopProxy must have closed everything by the time it
    // returns.
    EXPECT_EQ(group->OpenConnections(), 0);
    EXPECT_EQ(PerLoop(), std::vector<int>(LoopCount, 0));
    EXPECT_EQ(group->IdleOriginConnections(), 0);
    for (auto& c : clients)
        EXPECT_TRUE(c->WaitClosed());
    EXPECT_FALSE(view.started);

    // The same group takes the same port again, which needs every loop to have let go of it.
    ASSERT_TRUE(group->StartProxy(port)) << group->ListenError();
    EXPECT_TRUE(view.started);
    for (int k = 0; k < 8; ++k) {
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        c.Send(Get(origin.Authority(), "/again"));
        EXPECT_EQ(BodyOf(c.ReadResponse()), "again");
    }
}

TEST_F(LoopsTest, APortTakenElsewhereStartsNoLoopAndNoSecondGroupJoinsAPortInUse)
{
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::Any, 0));
    // Made by hand, because Start would assert that listening succeeds.
    group = std::make_unique<EngineGroup>(context, view, LoopCount);
    EXPECT_FALSE(group->StartProxy(other.serverPort()));
    EXPECT_FALSE(group->Listening());
    EXPECT_FALSE(group->ListenError().empty());
    for (int k = 0; k < LoopCount; ++k)
        EXPECT_FALSE(group->Call(k, [](ProxyEngine& e) { return e.Listening(); })) << k;

    // A group listening with every loop keeps the port to itself, even from another group
    // that would share it.
    ASSERT_TRUE(group->StartProxy(port)) << group->ListenError();
    // Declared before the second group, so that it outlives it.
    RecordingView secondView;
    EngineGroup second(context, secondView, 2);
    EXPECT_FALSE(second.StartProxy(port));
    EXPECT_FALSE(second.ListenError().empty());
}

TEST_F(LoopsTest, DestroyingTheGroupClosesItsConnectionsAndEndsEveryThread)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::set<pid_t> threads;
    // Call runs the function on the loop's own thread, so gettid names that thread: four different
    // ids, none of them the test's.
    for (int k = 0; k < LoopCount; ++k)
        threads.insert(group->Call(k, [](ProxyEngine&) { return static_cast<pid_t>(::gettid()); }));
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(LoopCount));
    EXPECT_EQ(threads.count(::gettid()), 0u);
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int k = 0; k < 8; ++k) {
        clients.push_back(std::make_unique<TestClient>(port));
        ASSERT_TRUE(clients.back()->WaitConnected());
    }
    ASSERT_TRUE(RunUntil([&] { return group->OpenConnections() == 8; }));
    group.reset(); // still listening, with its connections open
    // Qt's wait returns once the thread's work is done; the kernel's thread ends a moment later.
    for (pid_t tid : threads)
        EXPECT_TRUE(
            RunUntil([tid] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }, 1000))
            << tid;
    // The slot table belongs to the context, so it can still be asked after the group is gone, and
    // every number must have been given back.
    EXPECT_EQ(context.Slots.Held(), 0);
    for (auto& c : clients)
        EXPECT_TRUE(c->WaitClosed());
    EXPECT_TRUE(view.Logged("Proxy server stopped")); // what the loops said last was shown
}

} // namespace
} // namespace vp::test
