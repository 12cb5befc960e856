// Slots and the listener over real loopback sockets.
#include "engine/Connection.h"
#include "tests/engine/EngineFixture.h"

#include <QTcpServer>

namespace vp::test {

using SlotTest = EngineTest;

// Follows slot numbers through closing and reuse. Each wait is on the engine's own state, because
// a client can see itself connected before the proxy's loop has accepted it.
TEST_F(SlotTest, FirstConnectionTakesSlotOneAndClosedSlotsAreReusedLowestFirst)
{
    auto a = std::make_unique<TestClient>(port);
    ASSERT_TRUE(a->WaitConnected());
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 1; }));
    EXPECT_EQ(SlotCount(), 2); // the listener and slot 1
    EXPECT_EQ(SlotState(1), platform::sckConnected);
    EXPECT_EQ(OnSlot(1, [](ProxyEngine& e) { return e.ResponseBuffers(1).HeaderType; }), 1);
    EXPECT_EQ(OnSlot(1, [](ProxyEngine& e) { return e.RequestBuffers(1).HeaderType; }), 0);

    auto b = std::make_unique<TestClient>(port);
    auto c = std::make_unique<TestClient>(port);
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 3; }));
    EXPECT_EQ(SlotCount(), 4);

    // Free slots 1 and 2; the next two connections take 1, then 2, and no new slot is made.
    a.reset();
    b.reset();
    // Both closings must have been handled before the next client connects; if only slot 2 were
    // free by then, that client would take 2 instead of 1.
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 1; }));
    EXPECT_EQ(SlotState(1), platform::sckClosed);
    TestClient d(port);
    ASSERT_TRUE(RunUntil([&] { return SlotState(1) == platform::sckConnected; }));
    EXPECT_EQ(SlotState(2), platform::sckClosed);
    // Created only after slot 1 is taken again, so the two new clients cannot race for it.
    TestClient e(port);
    ASSERT_TRUE(RunUntil([&] { return SlotState(2) == platform::sckConnected; }));
    EXPECT_EQ(SlotCount(), 4);
    ASSERT_TRUE(d.WaitConnected()); // its own end may hear of it after the proxy's loop
    // The local port ties the log line to this client, and it is known only once the socket is
    // connected, hence the wait above.
    const std::string accepted =
        "Accept connection request from client 127.0.0.1:" + std::to_string(d.Socket().localPort());
    EXPECT_TRUE(RunUntil([&] { return view.Logged(accepted); }, 2000));
}

// A slot number alone does not identify a connection, since both clients here get slot 1. The
// serial is what tells the earlier holder from the later one.
TEST_F(SlotTest, EveryAcceptGivesTheSlotANewSerial)
{
    auto a = std::make_unique<TestClient>(port);
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 1; }));
    const auto first = Serial(1);
    a.reset();
    // Slot 1 has to be free first, or the second client would get slot 2 and the comparison would
    // prove nothing.
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 0; }));
    TestClient b(port);
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 1; }));
    EXPECT_NE(Serial(1), first);
}

// The limit is decided on accept, but the refusal is sent only after the request header. The first
// two clients send nothing: being open is enough to count.
TEST_F(SlotTest, ConnectionsOverTheLimitAreAnsweredWithTheLimitPageAfterTheirHeader)
{
    context.settings.MaximumConnection = 2;
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "fine"); });
    TestClient a(port), b(port);
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 2; }));
    TestClient over(port);
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 3; }));
    EXPECT_TRUE(OnSlot(3, [](ProxyEngine& e) { return e.OverConnectionLimit(3); }));
    EXPECT_FALSE(over.Closed()); // kept open until it has sent a whole header

    over.Send("GET http://" + origin.Authority() + "/ HTTP/1.1\r\nHost: " + origin.Authority() + "\r\n\r\n");
    const std::string answer = over.ReadResponse();
    EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(BodyOf(answer), "Error Access denied, Connection limit reached.");
    EXPECT_TRUE(over.WaitClosed());
    // The refused request was answered by the proxy itself and never went on to the origin.
    EXPECT_TRUE(origin.requests.empty());

    // With one of the two gone, the next connection is served.
    a.Socket().abort();
    // One connection is left, the second client's, so the fetch below is the second of two allowed
    // and is served.
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 1; }));
    const std::string ok = Fetch("GET http://" + origin.Authority() + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(BodyOf(ok), "fine");
}

// Two engines built on one context draw from the same slot table, so the numbers and the limit
// span both. Each engine ends up with just three connections; a limit of 3 counted per engine
// would therefore admit all six, while the shared one refuses numbers 4, 5 and 6.
TEST_F(SlotTest, TwoLoopsOfOneContextShareTheNumbersAndTheConnectionLimit)
{
    VP_ONE_LOOP_ONLY(*engine, "pairs the fixture's one loop with a second engine on the main thread");
    ProxyEngine& single = Single();
    // A second engine, with its own event sockets and listener, takes from the same table.
    context.settings.MaximumConnection = 3;
    ProxyEngine other(context, view);
    const int otherPort = FreePort();
    ASSERT_TRUE(other.StartProxy(otherPort)) << other.ListenError();
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "fine"); });

    // Accepted one at a time, alternating: the numbers run on across both.
    std::vector<std::unique_ptr<TestClient>> clients;
    struct Expected {
        bool onOther;
        int number;
        bool over;
    };
    // The first engine gets the odd numbers and the other the even ones, purely because the
    // clients connect in turn.
    const Expected expected[] = {{false, 1, false}, {true, 2, false}, {false, 3, false},
                                 {true, 4, true},   {false, 5, true}, {true, 6, true}};
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.number);
        ProxyEngine& on = e.onOther ? other : single;
        // Open connections are counted per engine, so the wait is for this engine's count to rise
        // by one. Without it the next client, on the other listener, could be accepted first and
        // swap the numbers.
        const int before = on.OpenConnections();
        clients.push_back(std::make_unique<TestClient>(e.onOther ? otherPort : port));
        ASSERT_TRUE(RunUntil([&] { return on.OpenConnections() == before + 1; }));
        ASSERT_TRUE(on.HasSlot(e.number));
        EXPECT_EQ(on.sckServer(e.number).State(), platform::sckConnected);
        EXPECT_EQ(on.OverConnectionLimit(e.number), e.over);
    }
    // The refused clients send it too, as their 403 comes only after a complete header.
    const std::string request = "GET http://" + origin.Authority() + "/ HTTP/1.1\r\nHost: x\r\n\r\n";
    for (std::size_t k = 0; k < clients.size(); ++k) {
        SCOPED_TRACE(k);
        clients[k]->Send(request);
        const std::string answer = clients[k]->ReadResponse();
        if (expected[k].over)
            EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 403 Forbidden");
        else
            EXPECT_EQ(BodyOf(answer), "fine");
    }

    // The other loop stops: it gives back its own number 2 and no other, and the next
    // connection, on this loop, takes 2.
    ASSERT_TRUE(RunUntil([&] { return context.Slots.Held() == 3; })); // the refused ones are gone
    other.StopProxy();
    // Numbers 1 and 3 remain, both held by the first engine. Checked without waiting: the number
    // must be back when StopProxy returns.
    EXPECT_EQ(context.Slots.Held(), 2);
    EXPECT_EQ(single.sckServer(1).State(), platform::sckConnected);
    EXPECT_EQ(single.sckServer(3).State(), platform::sckConnected);
    TestClient next(port);
    // This engine had only 1, 3 and 5 so far, so slot 2 must be known to exist before its socket
    // is asked for its state.
    ASSERT_TRUE(RunUntil([&] { return single.HasSlot(2) && single.sckServer(2).State() == platform::sckConnected; }));
    // With 1 and 3 still open, this is the third connection of three allowed.
    EXPECT_FALSE(single.OverConnectionLimit(2));
}

// Stops the engine with one client idle and another in the middle of a header, then starts the
// same engine on the same port to show that nothing left over blocks it.
TEST_F(SlotTest, StopClosesEverySlotAndStartListensAgain)
{
    TestClient a(port), b(port);
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 2; }));
    a.Send("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"); // half a header, buffered
    // Gives the partial header time to reach the slot's buffer; otherwise the check for zero
    // pending bytes below could pass without anything having been cleared.
    RunFor(50);
    engine->StopProxy();
    EXPECT_FALSE(engine->Listening());
    // No RunUntil here: the connections must already be gone when StopProxy returns.
    EXPECT_EQ(engine->OpenConnections(), 0);
    ForEachLoop([](ProxyEngine& e) {
        // The numbers are shared between loops, so one loop's range can have gaps, and each index
        // is checked before use.
        for (int i = 0; i < e.SlotCount(); ++i)
            if (e.HasSlot(i)) {
                EXPECT_FALSE(e.TimersEnabled(i)) << i;
            }
        if (e.HasSlot(1)) {
            EXPECT_EQ(e.RequestBuffers(1).PendingHeaderBytes(), 0u);
        }
    });
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    EXPECT_TRUE(view.Logged("Disconnecting all connection"));
    EXPECT_TRUE(view.Logged("Proxy server stopped"));

    ASSERT_TRUE(engine->StartProxy(port));
    // Slots that outlive the stop had their timers switched off, and need them running again to
    // serve new connections.
    ForEachLoop([](ProxyEngine& e) {
        for (int i = 0; i < e.SlotCount(); ++i)
            if (e.HasSlot(i)) {
                EXPECT_TRUE(e.TimersEnabled(i)) << i;
            }
    });
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "again"); });
    EXPECT_EQ(BodyOf(Fetch("GET http://" + origin.Authority() + "/ HTTP/1.1\r\nHost: x\r\n\r\n")), "again");
    EXPECT_TRUE(view.Logged("Listening on port " + std::to_string(port)));
}

// Numbers above the kept slots: once their connections closed, no loop holds their slots;
// the next connections with those numbers get slots made anew and are served like any other,
// and Stop gives back the slots at once.
TEST_F(SlotTest, SlotsAboveTheKeptOnesAreGivenBackAndMadeAnewForTheirNextConnection)
{
    constexpr int Count = ProxyEngine::KeptSlots + 4;
    TestOrigin origin([](const ReceivedRequest& r) { return Response("200 OK", r.RequestLine()); });
    auto heldAnywhere = [&](int i) {
        bool held = false;
        ForEachLoop([&](ProxyEngine& e) { held = held || e.HasSlot(i); });
        return held;
    };
    auto connect = [&](std::vector<std::unique_ptr<TestClient>>& clients) {
        for (int k = 0; k < Count; ++k)
            clients.push_back(std::make_unique<TestClient>(port));
        return RunUntil([&] { return engine->OpenConnections() == Count; });
    };
    std::vector<std::unique_ptr<TestClient>> clients;
    ASSERT_TRUE(connect(clients));
    const std::uint64_t first = Serial(Count);
    ASSERT_TRUE(heldAnywhere(Count));
    clients.clear();
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 0; }));
    EXPECT_TRUE(RunUntil([&] { return !heldAnywhere(Count) && !heldAnywhere(ProxyEngine::KeptSlots + 1); }, 3000));
    EXPECT_TRUE(heldAnywhere(1));
    EXPECT_EQ(SlotState(Count), platform::sckClosed);
    EXPECT_EQ(Serial(Count), 0u);

    ASSERT_TRUE(connect(clients));
    EXPECT_GT(Serial(Count), first);
    for (std::size_t k = 0; k < clients.size(); ++k) {
        const std::string path = "/" + std::to_string(k);
        clients[k]->Send("GET http://" + origin.Authority() + path + " HTTP/1.1\r\nHost: " + origin.Authority() +
                         "\r\n\r\n");
        EXPECT_EQ(BodyOf(clients[k]->ReadResponse()), "GET " + path + " HTTP/1.1") << k;
    }
    engine->StopProxy();
    EXPECT_FALSE(heldAnywhere(Count));
}

// Uses its own context and engine rather than the fixture's. One engine goes through all four
// ports, so each refusal must also leave it fit for the next attempt.
TEST(SlotListen, PortInUseOrOutOfRangeLeavesTheEngineStopped)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    ProxyContext context;
    SetDefaultSettings(context.settings);
    RecordingView view;
    EngineGroup engine(context, view, TestEngineThreads());
    // A port that the holder keeps occupied, then three that are no usable port number: zero, one
    // above 65535 and a negative one.
    for (int bad : {static_cast<int>(holder.serverPort()), 0, 70000, -1}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(engine.StartProxy(bad));
        EXPECT_FALSE(engine.Listening());
        EXPECT_FALSE(engine.ListenError().empty());
        EXPECT_FALSE(view.started);
    }
}

// One client sends nothing and the other a request line without the closing blank line. Both must
// go, so having sent some bytes does not exempt a connection from the header limit.
TEST_F(SlotTest, AConnectionThatNeverCompletesAHeaderIsClosed)
{
    // Set on every loop before the clients connect, since either of them may be accepted by any
    // loop.
    ForEachLoop([](ProxyEngine& e) { e.HeaderTimeoutMs = 300; });
    TestClient silent(port);
    TestClient slow(port);
    ASSERT_TRUE(slow.WaitConnected());
    slow.Send("GET http://127.0.0.1:9/ HTTP/1.1\r\n");
    EXPECT_TRUE(silent.WaitClosed(4000));
    EXPECT_TRUE(slow.WaitClosed(4000));
}

} // namespace vp::test
