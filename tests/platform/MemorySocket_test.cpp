// The in-memory sockets keep the promises of the socket interface that the engine relies on:
// events come later and in order, a connection moves between objects whole, and a socket that
// closes tells its peer.
#include "platform/MemorySocket.h"
#include "tests/support/Loopback.h"
#include "tests/support/SocketRecorder.h"

#include <gtest/gtest.h>

namespace vp::platform {
namespace {

using test::Recorder;
using test::RunUntil;

TEST(MemorySocket, AcceptsDialledClientsAndReportsEverythingLaterAndInOrder)
{
    MemorySockets net;
    Recorder events;
    SocketFamily family(net, &events);
    Socket* listener = &family(0);
    // The listener pointer taken above is still used after this call, so adding a socket must
    // leave the earlier ones where they are.
    Socket* accepted = &family.Add();
    events.family = &family;
    events.acceptInto = 1;
    listener->SetLocalPort(8080);
    ASSERT_TRUE(listener->Listen());
    // This one is made outside the family and only competes for port 8080; the error text is the
    // same one the epoll sockets are held to.
    const auto second = net.Make(2, &events);
    second->SetLocalPort(8080);
    EXPECT_FALSE(second->Listen());
    EXPECT_EQ(second->LastError(), "The bound address is already in use");
    EXPECT_EQ(net.Dial(8081), nullptr); // nothing listens there

    // While this flag is set, any event that arrives counts as having come inside a call, which
    // the eventInside check below would show.
    events.inside = true;
    const auto peer = net.Dial(8080, "10.0.0.7");
    peer->Send("early "); // before the listener has heard of it
    peer->Send("bytes");
    peer->Close();
    events.inside = false;
    // An unconnected socket is sckClosed too, so the state alone could end the wait before the
    // request was handled; the log must also have an entry.
    ASSERT_TRUE(RunUntil([&] { return accepted->State() == sckClosed && !events.log.empty(); }));
    // Two sends made before the accept arrive as a single "data", and the close that was already
    // pending comes after it.
    EXPECT_EQ(events.log, (std::vector<std::string>{"request", "data", "close"}));
    EXPECT_FALSE(events.eventInside);
    EXPECT_EQ(events.received, "early bytes");
    EXPECT_EQ(accepted->RemoteHostIP(), "10.0.0.7");

    // A request nobody takes is refused.
    events.acceptInto = -1;
    const auto refused = net.Dial(8080);
    ASSERT_TRUE(RunUntil([&] { return refused->Closed(); }));
}

TEST(MemorySocket, ConnectsOnlyWhereServedAndAsTheCheckAllows)
{
    MemorySockets net;
    net.Serve("origin.test", 80, "192.0.2.1");
    Recorder events;
    const auto s = net.Make(1, &events);

    s->Connect("elsewhere.test", 80);
    ASSERT_TRUE(RunUntil([&] { return !events.log.empty(); }));
    EXPECT_EQ(events.log.back(), "error");
    EXPECT_EQ(events.errorNumber, ConnectionRefusedError);

    std::string checked;
    // The check gets the resolved address, not the host name, and returning false refuses it.
    s->Connect("origin.test", 80, [&](const std::string& address) {
        checked = address;
        return false;
    });
    // The first failure is still in the log, so the second is awaited by count.
    ASSERT_TRUE(RunUntil([&] { return events.log.size() == 2; }));
    EXPECT_EQ(checked, "192.0.2.1");
    EXPECT_EQ(events.log.back(), "error");
    EXPECT_EQ(events.errorNumber, Socket::RefusedAddressError);
    EXPECT_TRUE(net.Connections("origin.test", 80).empty());

    events.inside = true;
    s->Connect("origin.test", 80);
    s->SendData("sent while connecting");
    EXPECT_EQ(s->State(), sckConnecting);
    events.inside = false;
    // Two errors are already logged, so a size of 5 means at least three more events from this
    // connection.
    ASSERT_TRUE(RunUntil([&] { return s->State() == sckConnected && events.log.size() >= 5; }));
    EXPECT_FALSE(events.eventInside);
    ASSERT_EQ(net.Connections("origin.test", 80).size(), 1u);
    const auto origin = net.Connections("origin.test", 80)[0];
    EXPECT_EQ(origin->Received(), "sent while connecting");
    EXPECT_EQ(s->RemoteHostIP(), "192.0.2.1");

    origin->Reset();
    ASSERT_TRUE(RunUntil([&] { return s->State() == sckClosed; }));
    // A reset is logged as an ordinary "close"; only EndedByReset tells the two apart.
    EXPECT_EQ(events.log.back(), "close");
    EXPECT_TRUE(s->EndedByReset());
}

TEST(MemorySocket, AConnectionMovesWholeOnlyBetweenMessagesAndItsCloseReachesThePeer)
{
    MemorySockets net;
    net.Serve("origin.test", 80);
    Recorder slotEvents, keptEvents;
    const auto slot = net.Make(1, &slotEvents);
    const auto kept = net.Make(7, &keptEvents);
    slot->Connect("origin.test", 80);
    ASSERT_TRUE(RunUntil([&] { return slot->State() == sckConnected; }));
    const auto origin = net.Connections("origin.test", 80)[0];

    // Bytes received and not taken stay with the object they came to.
    slotEvents.takeData = false;
    origin->Send("unread");
    ASSERT_TRUE(RunUntil([&] { return slot->BytesAvailable() > 0; }));
    // A refused move changes nothing: the bytes can still be read from slot, and once they are
    // taken the same call succeeds.
    EXPECT_FALSE(slot->MoveConnectionTo(*kept));
    EXPECT_EQ(slot->GetData(), "unread");
    ASSERT_TRUE(slot->MoveConnectionTo(*kept));
    EXPECT_EQ(slot->State(), sckClosed);
    EXPECT_EQ(kept->State(), sckConnected);
    kept->SendData("through the kept one");
    // No event loop runs between the send and this line, so the bytes must reach the peer within
    // SendData itself.
    EXPECT_EQ(origin->Take(), "through the kept one");
    origin->Send("to the kept one");
    ASSERT_TRUE(RunUntil([&] { return keptEvents.received == "to the kept one"; }));
    // Slot reports sckClosed since the move, yet the peer must not have been told of any close.
    EXPECT_FALSE(origin->Closed());
    kept->Close();
    EXPECT_TRUE(origin->Closed());
}

} // namespace
} // namespace vp::platform
