// The socket component against peers made with Qt's own sockets, over loopback.
#include "platform/Socket.h"
#include "tests/support/Loopback.h"
#include "tests/support/SocketRecorder.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
#include <sanitizer/lsan_interface.h>
#endif

namespace vp::platform {
namespace {

using test::Recorder;
using test::RunUntil;

// A peer made with Qt's sockets: a server that keeps what it receives.
struct QtPeer {
    QTcpServer server;
    QTcpSocket* connection = nullptr;
    QByteArray received;
    bool reading = true;
    QtPeer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            connection = server.nextPendingConnection();
            QObject::connect(connection, &QIODevice::readyRead, connection, [this] {
                if (reading)
                    received += connection->readAll();
            });
        });
    }
    int Port() const { return server.serverPort(); }
    // Stops reading: the kernel's buffers fill, the rest waits at the sender.
    void Pause()
    {
        reading = false;
        connection->setReadBufferSize(64 * 1024);
    }
    // Reads everything until the sender closes; false when it does not within 20 s.
    bool ReadUntilClosed()
    {
        reading = true;
        connection->setReadBufferSize(0);
        bool ended = false;
        const QMetaObject::Connection watch =
            QObject::connect(connection, &QAbstractSocket::disconnected, connection, [&] { ended = true; });
        const bool closed = RunUntil(
            [&] {
                received += connection->readAll();
                return ended;
            },
            20000);
        QObject::disconnect(watch);
        received += connection->readAll();
        return closed;
    }
};

TEST(Socket, ConnectsSendsBothWaysAndReportsTheEndOfThePeer)
{
    const std::unique_ptr<SocketFactory> sockets = MakeEpollSockets();
    QtPeer peer;
    Recorder events;
    SocketFamily family(*sockets, &events);
    Socket& s = family(0);
    events.inside = true;
    s.Connect("127.0.0.1", peer.Port());
    EXPECT_EQ(s.State(), sckConnecting);
    events.inside = false;
    ASSERT_TRUE(RunUntil([&] { return s.State() == sckConnected && peer.connection; }));
    EXPECT_EQ(events.log, (std::vector<std::string>{"connect"}));
    EXPECT_EQ(s.RemoteHostIP(), "127.0.0.1");
    EXPECT_EQ(s.RemotePort(), peer.Port());
    EXPECT_EQ(s.LocalPort(), peer.connection->peerPort());
    EXPECT_GE(s.SocketHandle(), 0);

    events.inside = true;
    s.SendData("hello, origin");
    events.inside = false;
    ASSERT_TRUE(RunUntil([&] { return events.Count("complete") == 1; }));
    EXPECT_FALSE(events.eventInside) << "an event came inside the call that caused it";
    ASSERT_TRUE(RunUntil([&] { return peer.received == "hello, origin"; }));

    // The peer answers and hangs up: the answer comes first, then the end.
    events.takeData = false;
    peer.connection->write("the answer");
    peer.connection->disconnectFromHost();
    ASSERT_TRUE(RunUntil([&] { return events.Count("close") == 1; }));
    EXPECT_EQ(s.State(), sckClosed);
    EXPECT_LT(std::find(events.log.begin(), events.log.end(), "data"),
              std::find(events.log.begin(), events.log.end(), "close"));
    // What arrived stays readable after the end, until the object is closed.
    EXPECT_EQ(s.BytesAvailable(), 10);
    EXPECT_EQ(s.GetData(), "the answer");
    EXPECT_EQ(s.SocketHandle(), -1);
}

TEST(Socket, ListensOnBothFamiliesAndHandsOverOnlyAcceptedRequests)
{
    const std::unique_ptr<SocketFactory> sockets = MakeEpollSockets();
    Recorder events;
    SocketFamily family(*sockets, &events);
    family.Add();
    events.family = &family;
    Socket& listener = family(0);
    listener.SetLocalPort(0);
    ASSERT_TRUE(listener.Listen()) << listener.LastError();
    ASSERT_GT(listener.LocalPort(), 0);
    EXPECT_EQ(listener.State(), sckListening);

    // Not accepted: refused, the client sees the connection end.
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(listener.LocalPort()));
    ASSERT_TRUE(RunUntil([&] { return events.Count("request") == 1; }));
    ASSERT_TRUE(RunUntil([&] { return refused.state() == QAbstractSocket::UnconnectedState; }));

    struct Case {
        QHostAddress client;
        std::string shown;
    };
    for (const Case& c : {Case{QHostAddress::LocalHost, "127.0.0.1"}, Case{QHostAddress::LocalHostIPv6, "::1"}}) {
        SCOPED_TRACE(c.shown);
        events.acceptInto = 1;
        QTcpSocket client;
        client.connectToHost(c.client, static_cast<quint16>(listener.LocalPort()));
        if (!RunUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, 3000)) {
            EXPECT_EQ(c.shown, "::1") << "no IPv4 loopback";
            continue; // no IPv6 loopback here
        }
        ASSERT_TRUE(RunUntil([&] { return family(1).State() == sckConnected; }));
        EXPECT_EQ(family(1).RemoteHostIP(), c.shown);
        EXPECT_EQ(family(1).RemotePort(), client.localPort());
        client.write("GET / HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(RunUntil([&] { return events.received == "GET / HTTP/1.1\r\n\r\n"; }));
        events.received.clear();
        family(1).Close();
        ASSERT_TRUE(RunUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
    }

    // The port is taken now.
    Recorder other;
    const std::unique_ptr<Socket> secondMade = sockets->Make(0, &other);
    Socket& second = *secondMade;
    second.SetLocalPort(listener.LocalPort());
    EXPECT_FALSE(second.Listen());
    EXPECT_EQ(second.LastError(), "The bound address is already in use");
}

TEST(Socket, FailuresAreReportedLaterWithTheirNumberAndWords)
{
    const std::unique_ptr<SocketFactory> sockets = MakeEpollSockets();
    Recorder events;
    const std::unique_ptr<Socket> sMade = sockets->Make(1, &events);
    Socket& s = *sMade;
    const int closed = test::FreePort();
    events.inside = true;
    s.Connect("127.0.0.1", closed);
    events.inside = false;
    ASSERT_TRUE(RunUntil([&] { return events.Count("error") == 1; }));
    EXPECT_FALSE(events.eventInside);
    EXPECT_EQ(events.errorNumber, ConnectionRefusedError);
    EXPECT_EQ(events.errorText, "Connection refused");
    EXPECT_EQ(s.State(), sckClosed);

    // An address the check refuses is never connected to.
    QtPeer peer;
    events.inside = true;
    s.Connect("127.0.0.1", peer.Port(), [](const std::string& address) { return address != "127.0.0.1"; });
    events.inside = false;
    ASSERT_TRUE(RunUntil([&] { return events.Count("error") == 2; }));
    EXPECT_FALSE(events.eventInside);
    EXPECT_EQ(events.errorNumber, Socket::RefusedAddressError);
    test::RunFor(50);
    EXPECT_EQ(peer.connection, nullptr);

    s.Connect("no-such-host.invalid", 80);
    ASSERT_TRUE(RunUntil([&] { return events.Count("error") == 3; }));
    EXPECT_EQ(events.errorNumber, HostNotFoundError);
}

TEST(Socket, ReadsNoMoreThanItsBoundAheadOfTheReaderAndLosesNothing)
{
    const std::unique_ptr<SocketFactory> sockets = MakeEpollSockets();
    QtPeer peer;
    Recorder events;
    events.takeData = false;
    const std::unique_ptr<Socket> sMade = sockets->Make(1, &events);
    Socket& s = *sMade;
    constexpr std::int64_t Bound = 16 * 1024;
    s.SetReadBufferSize(Bound);
    s.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(RunUntil([&] { return s.State() == sckConnected && peer.connection; }));
    const std::string body = test::PatternBody(4 * 1024 * 1024);
    peer.connection->write(body.data(), static_cast<qint64>(body.size()));
    peer.connection->disconnectFromHost();

    std::string got;
    std::int64_t most = 0;
    ASSERT_TRUE(RunUntil(
        [&] {
            most = std::max(most, s.BytesAvailable());
            // The reader takes its bytes now and then, not at every arrival.
            if (s.BytesAvailable() >= Bound || s.State() == sckClosed)
                got += s.GetData();
            return s.State() == sckClosed && s.BytesAvailable() == 0;
        },
        20000));
    EXPECT_LE(most, Bound);
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    EXPECT_EQ(events.Count("close"), 1);
}

TEST(Socket, APeerThatResetsWhileTheReaderIsBehindCostsNothingWhileItWaits)
{
    const std::unique_ptr<SocketFactory> sockets = MakeEpollSockets();
    QtPeer peer;
    Recorder events;
    events.takeData = false;
    const std::unique_ptr<Socket> sMade = sockets->Make(1, &events);
    Socket& s = *sMade;
    s.SetReadBufferSize(16 * 1024);
    s.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(RunUntil([&] { return s.State() == sckConnected && peer.connection; }));
    const std::string body = test::PatternBody(1024 * 1024);
    peer.connection->write(body.data(), static_cast<qint64>(body.size()));
    ASSERT_TRUE(RunUntil([&] { return s.BytesAvailable() == 16 * 1024; }));
    // The peer resets the connection (no lingering on close).
    const linger reset{1, 0};
    setsockopt(static_cast<int>(peer.connection->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    peer.connection->abort();
    test::RunFor(50);

    timespec before{}, after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    test::RunFor(300);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double busy =
        static_cast<double>(after.tv_sec - before.tv_sec) + static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_LT(busy, 0.1) << "the event loop spun on the hang-up";

    // Once the reader catches up, the end is told.
    ASSERT_TRUE(RunUntil([&] {
        s.GetData();
        return s.State() == sckClosed;
    }));
    EXPECT_EQ(events.Count("close"), 1);
}

// What SendRoom promises the kernel takes at once, also over a run of small sends that it
// answers without asking the kernel each time: nothing is left queued in our memory, and what
// waits unsent in the kernel for a peer that reads nothing stays within 512 KiB.
TEST(Socket, SendRoomNeverPromisesMoreThanTheKernelTakesAtOnce)
{
    const std::unique_ptr<SocketFactory> sockets = MakeEpollSockets();
    QtPeer peer;
    Recorder events;
    const std::unique_ptr<Socket> sMade = sockets->Make(1, &events);
    Socket& s = *sMade;
    s.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(RunUntil([&] { return s.State() == sckConnected && peer.connection; }));
    peer.Pause();
    const std::string chunk(256 * 1024, 'r');
    std::int64_t total = 0;
    bool full = false;
    for (int k = 0; k < 200000 && !full; ++k) {
        const std::int64_t room = s.SendRoom();
        full = room == 0;
        // Mostly small sends, now and then all the room there is.
        const std::int64_t n = std::min<std::int64_t>(room, k % 50 == 49 ? room : 1500);
        s.SendData(std::string_view(chunk).substr(0, static_cast<std::size_t>(std::min<std::int64_t>(n, 256 * 1024))));
        total += n;
        ASSERT_EQ(s.BytesToWrite(), 0) << "after " << total << " bytes, " << n << " of them promised by SendRoom";
    }
    EXPECT_TRUE(full);
    EXPECT_GT(total, 512 * 1024);
    int unsent = -1;
    ASSERT_EQ(::ioctl(static_cast<int>(s.SocketHandle()), SIOCOUTQNSD, &unsent), 0);
    EXPECT_LE(unsent, 512 * 1024);
    EXPECT_GE(unsent, 256 * 1024); // the room ran out at the limit, not before
}

TEST(Socket, BytesQueuedWhenClosedStillReachThePeer)
{
    const std::unique_ptr<SocketFactory> sockets = MakeEpollSockets();
    QtPeer peer;
    Recorder events;
    const std::unique_ptr<Socket> sMade = sockets->Make(1, &events);
    Socket& s = *sMade;
    s.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(RunUntil([&] { return s.State() == sckConnected && peer.connection; }));
    peer.Pause(); // the rest waits in our queue
    const std::string body = test::PatternBody(16 * 1024 * 1024);
    s.SendData(body);
    test::RunFor(50);
    ASSERT_GT(s.BytesToWrite(), 0);
    s.Close();
    EXPECT_EQ(s.State(), sckClosed);
    EXPECT_EQ(s.BytesToWrite(), 0);
    ASSERT_TRUE(peer.ReadUntilClosed());
    EXPECT_EQ(peer.received.size(), static_cast<qsizetype>(body.size()));
    EXPECT_TRUE(peer.received.toStdString() == body);
    // Nothing of the closed connection reached the object's events.
    EXPECT_EQ(events.Count("complete"), 0);
    EXPECT_EQ(events.Count("close"), 0);
}

// An open descriptor of a file holding `content`.
int FileWith(const test::TempFolder& folder, const std::string& name, const std::string& content)
{
    const std::string path = folder.Path() + "/" + name;
    test::WriteFile(path, content);
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

TEST(Socket, SendsFilesStraightFromTheDiskInOrderWithTheBytesAroundThem)
{
    const std::unique_ptr<SocketFactory> sockets = MakeEpollSockets();
    test::TempFolder folder;
    QtPeer peer;
    Recorder events;
    const std::unique_ptr<Socket> sMade = sockets->Make(1, &events);
    Socket& s = *sMade;
    s.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(RunUntil([&] { return s.State() == sckConnected && peer.connection; }));
    const std::string body = test::PatternBody(3 * 1024 * 1024 + 17);

    // Header, file from an offset, trailer: the peer gets them in that order, whole.
    events.inside = true;
    s.SendData("header\r\n");
    s.SendFile(FileWith(folder, "body", "skipped" + body), 7, static_cast<std::int64_t>(body.size()));
    s.SendData("trailer");
    events.inside = false;
    const std::string expected = "header\r\n" + body + "trailer";
    ASSERT_TRUE(RunUntil([&] { return peer.received.size() == static_cast<qsizetype>(expected.size()); }, 20000))
        << peer.received.size() << " of " << expected.size();
    EXPECT_TRUE(peer.received.toStdString() == expected);
    ASSERT_TRUE(RunUntil([&] { return events.Count("complete") >= 1 && s.BytesToWrite() == 0; }));
    EXPECT_FALSE(events.eventInside);

    // A file alone, to a peer that reads late, with the connection closed behind it.
    peer.received.clear();
    peer.Pause();
    const std::string big = test::PatternBody(16 * 1024 * 1024); // more than the kernel's buffers hold
    s.SendFile(FileWith(folder, "body2", big), 0, static_cast<std::int64_t>(big.size()));
    test::RunFor(50);
    EXPECT_GT(s.BytesToWrite(), 0);
    s.Close();
    ASSERT_TRUE(peer.ReadUntilClosed());
    EXPECT_TRUE(peer.received.toStdString() == big);
}

TEST(Socket, AFileShorterThanAnnouncedEndsTheConnection)
{
    const std::unique_ptr<SocketFactory> sockets = MakeEpollSockets();
    test::TempFolder folder;
    QtPeer peer;
    Recorder events;
    const std::unique_ptr<Socket> sMade = sockets->Make(1, &events);
    Socket& s = *sMade;
    s.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(RunUntil([&] { return s.State() == sckConnected && peer.connection; }));
    bool ended = false;
    QObject::connect(peer.connection, &QAbstractSocket::disconnected, peer.connection, [&] { ended = true; });
    s.SendFile(FileWith(folder, "short", "only forty octets of the hundred promise"), 0, 100);
    ASSERT_TRUE(RunUntil([&] { return ended; }));
    EXPECT_EQ(peer.received + peer.connection->readAll(), "only forty octets of the hundred promise");
    ASSERT_TRUE(RunUntil([&] { return events.Count("close") == 1; }));
    EXPECT_EQ(events.Count("complete"), 0);
    EXPECT_EQ(s.State(), sckClosed);
}

TEST(Socket, AClosedConnectionSendsNoEventsToTheNextOne)
{
    const std::unique_ptr<SocketFactory> sockets = MakeEpollSockets();
    QtPeer first, second;
    Recorder events;
    const std::unique_ptr<Socket> sMade = sockets->Make(1, &events);
    Socket& s = *sMade;
    s.Connect("127.0.0.1", first.Port());
    ASSERT_TRUE(RunUntil([&] { return s.State() == sckConnected && first.connection; }));
    s.SendData("to the first");
    s.Close(); // its send progress was still to be told
    s.Connect("127.0.0.1", second.Port());
    first.connection->write("late words of the first");
    ASSERT_TRUE(RunUntil([&] { return s.State() == sckConnected && second.connection; }));
    test::RunFor(100);
    EXPECT_EQ(events.received, "");
    EXPECT_EQ(events.Count("complete"), 0);
    s.SendData("to the second");
    ASSERT_TRUE(RunUntil([&] { return events.Count("complete") == 1; }));
    ASSERT_TRUE(RunUntil([&] { return second.received == "to the second"; }));
    EXPECT_EQ(first.received, "to the first");
}

// A connection moved between two objects (an origin connection kept between requests): only
// between messages, and afterwards every event of it goes to the object that holds it.
TEST(Socket, AConnectionMovesToAnotherObjectOnlyBetweenMessages)
{
    const std::unique_ptr<SocketFactory> sockets = MakeEpollSockets();
    QtPeer peer;
    Recorder slotEvents, keptEvents;
    const std::unique_ptr<Socket> slotMade = sockets->Make(1, &slotEvents);
    Socket& slot = *slotMade;
    const std::unique_ptr<Socket> keptMade = sockets->Make(7, &keptEvents);
    Socket& kept = *keptMade;
    slot.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(RunUntil([&] { return slot.State() == sckConnected && peer.connection; }));
    const int localPort = slot.LocalPort();

    // Not while a received byte is untaken, nor while one still waits to be sent.
    slotEvents.takeData = false;
    peer.connection->write("unread");
    ASSERT_TRUE(RunUntil([&] { return slot.BytesAvailable() == 6; }));
    EXPECT_FALSE(slot.MoveConnectionTo(kept));
    EXPECT_EQ(slot.GetData(), "unread");
    peer.Pause();
    const std::string big(8 * 1024 * 1024, 'x');
    slot.SendData(big);
    ASSERT_GT(slot.BytesToWrite(), 0);
    EXPECT_FALSE(slot.MoveConnectionTo(kept));
    EXPECT_EQ(kept.State(), sckClosed);
    peer.reading = true;
    peer.connection->setReadBufferSize(0);
    ASSERT_TRUE(RunUntil([&] {
        peer.received += peer.connection->readAll();
        return slot.BytesToWrite() == 0 && static_cast<std::size_t>(peer.received.size()) == big.size();
    }));
    test::RunFor(50); // the send's progress has been told

    ASSERT_TRUE(slot.MoveConnectionTo(kept));
    EXPECT_EQ(slot.State(), sckClosed);
    EXPECT_EQ(slot.SocketHandle(), -1);
    EXPECT_EQ(kept.State(), sckConnected);
    EXPECT_EQ(kept.RemoteHostIP(), "127.0.0.1");
    EXPECT_EQ(kept.RemotePort(), peer.Port());
    EXPECT_EQ(kept.LocalPort(), localPort); // the same connection, not a new one
    slotEvents.log.clear();
    keptEvents.log.clear();
    peer.connection->write("to the one that holds it");
    ASSERT_TRUE(RunUntil([&] { return keptEvents.received == "to the one that holds it"; }));

    // And back: both ways work, and the end of the peer is told to the holder only.
    ASSERT_TRUE(kept.MoveConnectionTo(slot));
    slotEvents.takeData = true;
    slot.SendData("again");
    ASSERT_TRUE(RunUntil([&] { return static_cast<std::size_t>(peer.received.size()) == big.size() + 5; }));
    EXPECT_EQ(peer.received.right(5), "again");
    peer.connection->disconnectFromHost();
    ASSERT_TRUE(RunUntil([&] { return slotEvents.Count("close") == 1; }));
    EXPECT_EQ(keptEvents.Count("close"), 0);
    EXPECT_EQ(keptEvents.Count("data"), 1);
    EXPECT_FALSE(slot.MoveConnectionTo(kept)); // closed: nothing to move
}
// Connections abandoned while their name is being looked up: closed at once or a moment
// later, their socket destroyed, or a refused address closed before it is told. Each spelling
// of "localhost" is a lookup of its own (Qt keeps answers by spelling, the resolver matches
// /etc/hosts whatever the case), so every one runs in Qt's lookup threads, and none leaves the
// machine. Nothing of an abandoned lookup may stay allocated (the sanitizer build checks it
// here and at exit) and none reports anything.
TEST(Socket, AbandonedNameLookupsLeaveNothingBehindAndTellNothing)
{
    const std::unique_ptr<SocketFactory> sockets = MakeEpollSockets();
    QtPeer peer;
    Recorder events;
    const std::unique_ptr<Socket> keptMade = sockets->Make(1, &events);
    Socket& kept = *keptMade;
    int completed = 0;
    for (int i = 0; i < 512; ++i) {
        std::string name = "localhost";
        for (std::size_t b = 0; b < name.size(); ++b)
            if ((i >> b) & 1)
                name[b] = static_cast<char>(name[b] - 'a' + 'A');
        if (i % 32 == 31) {
            kept.Connect(name, peer.Port()); // one that is not abandoned still connects
            ASSERT_TRUE(RunUntil([&] { return kept.State() == sckConnected; })) << name;
            ++completed;
            kept.Close();
            continue;
        }
        if (i % 8 == 7) {
            auto doomed = sockets->Make(2, &events);
            doomed->Connect(name, peer.Port());
            doomed.reset();
            continue;
        }
        if (i % 8 == 5) {
            kept.Connect("127.0.0.1", peer.Port(), [](const std::string&) { return false; });
            kept.Close();
            continue;
        }
        kept.Connect(name, peer.Port());
        // The lookup thread gets a little way (waiting, running, answered) but the answer is
        // never delivered before the close.
        std::this_thread::sleep_for(std::chrono::microseconds(40 * (i % 4)));
        kept.Close();
    }
    test::RunFor(200); // answers of abandoned lookups would arrive by now
    EXPECT_EQ(events.Count("connect"), completed);
    EXPECT_EQ(events.Count("error"), 0);
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(ClientAddressText, TurnsOnlyMappedAddressesIntoDottedForm)
{
    EXPECT_EQ(ClientAddressText("::ffff:1.2.3.4"), "1.2.3.4");
    EXPECT_EQ(ClientAddressText("::FFFF:0102:0304"), "1.2.3.4");
    EXPECT_EQ(ClientAddressText("::1"), "::1");
    EXPECT_EQ(ClientAddressText("fe80::1"), "fe80::1");
    EXPECT_EQ(ClientAddressText("1.2.3.4"), "1.2.3.4");
    EXPECT_EQ(ClientAddressText("not an address"), "not an address");
}

} // namespace
} // namespace vp::platform
