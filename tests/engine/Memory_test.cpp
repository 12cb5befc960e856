// What the proxy holds for connections whose other side takes nothing: downloads whose
// clients do not read, uploads whose origin does not read, and the budget all of them share.
// The peers here are plain descriptors that keep nothing in this process, so the resident
// memory is the proxy's.
#include "platform/EventLoop.h"
#include "platform/Socket.h"
#include "platform/System.h"
#include "tests/engine/EngineFixture.h"

#include <QElapsedTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vp::test {

namespace {

constexpr std::int64_t BodyBytes = 64ll << 20;

void NonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The test's own ends keep what they buffer in the kernel small, so that the hundred stalled
// connections cost the machine little.
void SmallKernelBuffers(int fd)
{
    const int size = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

sockaddr_in Loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Descriptors of one test, closed with it.
class Descriptors {
public:
    ~Descriptors()
    {
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    int Listen(int& port)
    {
        const int fd = Keep(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a = Loopback(0);
        socklen_t length = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return -1;
        port = ntohs(a.sin_port);
        NonBlocking(fd);
        return fd;
    }
    int Connect(int port)
    {
        const int fd = Keep(::socket(AF_INET, SOCK_STREAM, 0));
        SmallKernelBuffers(fd);
        const sockaddr_in a = Loopback(port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            return -1;
        NonBlocking(fd);
        return fd;
    }
    int Accept(int listener)
    {
        const int fd = Keep(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK));
        if (fd >= 0)
            SmallKernelBuffers(fd);
        return fd;
    }
    // Closes `fd` before the test ends; with `reset` its peer hears of a reset, and no port
    // of the test's waits in TIME_WAIT after it.
    void Close(int fd, bool reset)
    {
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(fd);
        std::replace(fds_.begin(), fds_.end(), fd, -1);
    }

private:
    int Keep(int fd)
    {
        if (fd >= 0)
            fds_.push_back(fd);
        return fd;
    }
    std::vector<int> fds_;
};

// Sends from `chunk` until the kernel takes no more or `left` is used up; the bytes sent.
std::int64_t SendWhileTaken(int fd, const std::string& chunk, std::int64_t& left)
{
    std::int64_t sent = 0;
    while (left > 0) {
        const auto n = ::send(fd, chunk.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, chunk.size())),
                              MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
        left -= n;
    }
    return sent;
}

// One stalled transfer: the side that sends, and how much it still has to send.
struct Transfer {
    int sender = -1;
    bool headerSeen = false; // the origin's side: the request header has arrived
    std::int64_t left = BodyBytes;
    std::int64_t sent = 0;
};

// Clients that each ask the origin for a body, and the origin's side of each.
struct Downloads {
    bool Start(int proxyPort, int count, std::int64_t bodyBytes)
    {
        int originPort = 0;
        listener = fds.Listen(originPort);
        const std::string authority = "127.0.0.1:" + std::to_string(originPort);
        const std::string request = "GET http://" + authority + "/big HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
        header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
        body = bodyBytes;
        for (int k = 0; k < count; ++k) {
            const int client = fds.Connect(proxyPort);
            if (client < 0 ||
                ::send(client, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                return false;
            clients.push_back(client);
        }
        return listener >= 0;
    }
    // Takes the origin's new connections and answers each request with the header.
    void Step()
    {
        for (int fd; (fd = fds.Accept(listener)) >= 0;)
            transfers.push_back(Transfer{fd, false, body});
        for (Transfer& t : transfers) {
            char in[4096];
            if (!t.headerSeen && ::recv(t.sender, in, sizeof in, 0) > 0) { // one small request each
                t.headerSeen = true;
                ::send(t.sender, header.data(), header.size(), MSG_NOSIGNAL);
            }
        }
    }

    Descriptors fds;
    int listener = -1;
    std::string header;
    std::int64_t body = 0;
    std::vector<int> clients;
    std::vector<Transfer> transfers;
};

struct Outcome {
    std::int64_t growthKiB = 0;
    std::int64_t held = 0; // by the sockets once stalled
    std::int64_t leastSent = 0;
    std::int64_t mostSent = 0;
};

// Pumps the transfers until none of them moves any more (or 15 s pass), with the proxy's
// event loop running in between; the growth of the resident memory at its highest.
Outcome PumpUntilStalled(std::vector<Transfer>& transfers, const std::function<void()>& step, std::int64_t before,
                         platform::SocketFactory& sockets)
{
    const std::string chunk(256 * 1024, 'm');
    Outcome o;
    QElapsedTimer total, quiet;
    total.start();
    quiet.start();
    std::int64_t peak = before;
    while (total.elapsed() < 15000 && quiet.elapsed() < 1500) {
        step();
        for (Transfer& t : transfers) {
            if (t.sender < 0 || !t.headerSeen)
                continue;
            const std::int64_t n = SendWhileTaken(t.sender, chunk, t.left);
            t.sent += n;
            if (n > 0)
                quiet.restart();
        }
        platform::WaitYield(5);
        peak = std::max(peak, ResidentKiB());
    }
    o.growthKiB = peak - before;
    o.held = sockets.HeldBytes();
    o.leastSent = BodyBytes;
    for (const Transfer& t : transfers) {
        o.leastSent = std::min(o.leastSent, t.sent);
        o.mostSent = std::max(o.mostSent, t.sent);
    }
    return o;
}

} // namespace

class Memory : public EngineTest {
protected:
    static constexpr int Connections = 100;
    static constexpr std::int64_t AllowedGrowthKiB = 48 * 1024;

    // Every transfer moved, none came near its end, each connection held its bound, and the
    // resident memory grew by less than the whole bound (not measured under AddressSanitizer,
    // whose quarantine of freed memory counts as resident, nor under ThreadSanitizer, whose
    // shadow of every byte touched does).
    static void ExpectHeldBack(const Outcome& o, const char* what)
    {
        EXPECT_GT(o.leastSent, 0);
        EXPECT_LT(o.mostSent, BodyBytes / 2) << "a sender was not slowed down";
        EXPECT_LE(o.held, Connections * (ProxyEngine::QueueLimit + 2 * ProxyEngine::MinReadRoom));
        if (ResidentMemoryIsOurs()) {
            EXPECT_LE(o.growthKiB, AllowedGrowthKiB) << "resident memory grew by " << o.growthKiB << " KiB";
        }
        std::printf("[ memory   ] %d stalled %s: +%lld KiB resident, %lld KiB held by the sockets\n", Connections, what,
                    static_cast<long long>(o.growthKiB), static_cast<long long>(o.held / 1024));
    }
};

TEST_F(Memory, AHundredDownloadsWhoseClientsDoNotReadHoldLittle)
{
    VP_ONE_LOOP_ONLY(*engine, "measures what the sockets of one loop hold");
    Downloads d;
    const std::int64_t before = ResidentKiB();
    ASSERT_TRUE(d.Start(port, Connections, BodyBytes));
    const Outcome o = PumpUntilStalled(
        d.transfers, [&] { d.Step(); }, before, Single().Sockets());
    ASSERT_EQ(d.transfers.size(), static_cast<std::size_t>(Connections));
    ExpectHeldBack(o, "downloads");
}

TEST_F(Memory, AHundredUploadsWhoseOriginDoesNotReadHoldLittle)
{
    VP_ONE_LOOP_ONLY(*engine, "measures what the sockets of one loop hold");
    Descriptors fds;
    int originPort = 0;
    const int listener = fds.Listen(originPort); // accepts, and reads nothing
    ASSERT_GE(listener, 0);
    const std::string authority = "127.0.0.1:" + std::to_string(originPort);
    const std::string header = "POST http://" + authority + "/up HTTP/1.1\r\nHost: " + authority +
                               "\r\nContent-Length: " + std::to_string(BodyBytes) + "\r\n\r\n";
    const std::int64_t before = ResidentKiB();
    std::vector<Transfer> transfers;
    for (int k = 0; k < Connections; ++k) {
        const int client = fds.Connect(port);
        ASSERT_GE(client, 0);
        ASSERT_EQ(::send(client, header.data(), header.size(), MSG_NOSIGNAL), static_cast<ssize_t>(header.size()));
        transfers.push_back(Transfer{client, true});
    }
    int accepted = 0;
    auto step = [&] {
        while (fds.Accept(listener) >= 0)
            ++accepted;
    };
    const Outcome o = PumpUntilStalled(transfers, step, before, Single().Sockets());
    EXPECT_EQ(accepted, Connections);
    ExpectHeldBack(o, "uploads");
}

TEST_F(Memory, PastTheSharedBudgetOriginsWaitUntilClientsTakeData)
{
    VP_ONE_LOOP_ONLY(*engine, "measures what the sockets of one loop hold");
    constexpr std::int64_t budget = 4 << 20;
    constexpr int count = 60; // each could hold 256 KiB: 15 MiB without the budget
    Single().Sockets().SetHeldBytesBudget(budget);
    Downloads d;
    ASSERT_TRUE(d.Start(port, count, BodyBytes));
    std::int64_t heldPeak = 0;
    PumpUntilStalled(
        d.transfers,
        [&] {
            d.Step();
            heldPeak = std::max(heldPeak, Single().Sockets().HeldBytes());
        },
        ResidentKiB(), Single().Sockets());
    ASSERT_EQ(d.transfers.size(), static_cast<std::size_t>(count));
    EXPECT_LE(heldPeak, budget + ProxyEngine::ReadBufferSize);
    EXPECT_GE(heldPeak, budget - budget / 8);
    std::vector<std::int64_t> stalledAt;
    for (const Transfer& t : d.transfers)
        stalledAt.push_back(t.sent);

    // Meanwhile a client that reads is served: what passes straight on is not held.
    const std::string chunk(256 * 1024, 'm');
    std::vector<char> in(1 << 20);
    Downloads reader;
    constexpr std::int64_t readerBody = 8 << 20;
    ASSERT_TRUE(reader.Start(port, 1, readerBody));
    std::string head; // the response header as the proxy relays it
    std::int64_t body = 0;
    QElapsedTimer t;
    t.start();
    while (body < readerBody && t.elapsed() < 10000) {
        reader.Step();
        for (Transfer& tr : reader.transfers)
            if (tr.headerSeen)
                tr.sent += SendWhileTaken(tr.sender, chunk, tr.left);
        for (ssize_t n; (n = ::recv(reader.clients[0], in.data(), in.size(), 0)) > 0;) {
            const std::size_t end = head.find("\r\n\r\n");
            if (end != std::string::npos) {
                body += n;
                continue;
            }
            head.append(in.data(), static_cast<std::size_t>(n));
            if (const std::size_t found = head.find("\r\n\r\n"); found != std::string::npos)
                body += static_cast<std::int64_t>(head.size() - found - 4);
        }
        platform::WaitYield(1);
        heldPeak = std::max(heldPeak, Single().Sockets().HeldBytes());
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(body, readerBody);
    for (std::size_t k = 0; k < d.transfers.size(); ++k)
        EXPECT_EQ(d.transfers[k].sent, stalledAt[k]) << "a stalled download moved";

    // Once the clients read, every origin is read again.
    auto allMoved = [&] {
        for (std::size_t k = 0; k < d.transfers.size(); ++k)
            if (d.transfers[k].sent < stalledAt[k] + (1 << 20))
                return false;
        return true;
    };
    t.restart();
    while (!allMoved() && t.elapsed() < 10000) {
        for (int client : d.clients)
            while (::recv(client, in.data(), in.size(), 0) > 0) {
            }
        for (Transfer& tr : d.transfers)
            tr.sent += SendWhileTaken(tr.sender, chunk, tr.left);
        platform::WaitYield(1);
        heldPeak = std::max(heldPeak, Single().Sockets().HeldBytes());
    }
    EXPECT_TRUE(allMoved());
    EXPECT_LE(heldPeak, budget + ProxyEngine::ReadBufferSize);
    std::printf("[ memory   ] %d downloads, a budget of %lld KiB: at most %lld KiB held\n", count,
                static_cast<long long>(budget / 1024), static_cast<long long>(heldPeak / 1024));
    Single().Sockets().SetHeldBytesBudget(ProxyEngine::HeldBytesBudget);
}

namespace {

// Shows nothing and keeps no record: what grows is the engine's.
class SilentView : public QuietView {
public:
    bool ShowsHeaders() const override { return false; }
    bool KeepsRequests() const override { return false; }
};

// How many slots each loop of `group` has made and holds now.
std::vector<int> SlotsHeld(EngineGroup& group)
{
    std::vector<int> held;
    for (int k = 0; k < group.Loops(); ++k)
        held.push_back(group.Call(k, [](ProxyEngine& e) {
            int n = 0;
            for (int i = 1; i < e.SlotCount(); ++i)
                n += e.HasSlot(i) ? 1 : 0;
            return n;
        }));
    return held;
}

} // namespace

// Bursts of thousands of connections over eight loops, half answered and closed by the proxy,
// half reset by their clients. The numbers go to whichever loop accepts, so without giving
// slots back every loop would come to keep one for nearly every number of the bursts.
TEST(SlotMemory, BurstsOfConnectionsOnEightLoopsGiveTheirSlotsBack)
{
    if (TestEngineThreads() != 1)
        GTEST_SKIP() << "starts eight loops of its own: once is enough";
    constexpr int Loops = 8;
    constexpr int Bursts = 3;
    constexpr std::int64_t AllowedKiB = 16 * 1024;
    // Under a sanitizer, which makes every connection slow, only the slots are judged, after
    // smaller bursts. Two descriptors a connection in this process: the client's and the proxy's.
    const std::int64_t wanted = ResidentMemoryIsOurs() ? 5000 : 1000;
    const std::int64_t descriptors = platform::RaiseOpenFileLimit();
    const int burst = static_cast<int>(std::min<std::int64_t>(wanted, (descriptors - 512) / 2));
    if (burst < wanted / 5)
        GTEST_SKIP() << "an open file limit of " << descriptors << " leaves room for " << burst << " connections";

    TempFolder app;
    ProxyContext context;
    context.AppFolder = app.Path();
    SetDefaultSettings(context.settings);
    context.settings.MaximumConnection = 10000;
    const int port = FreePort();
    context.settings.ListeningPort = port;
    SilentView view;
    EngineGroup group(context, view, Loops);
    ASSERT_TRUE(group.StartProxy(port)) << group.ListenError();
    RunFor(1500); // every loop has done its first housekeeping
    const std::int64_t idle = ResidentKiB();
    std::int64_t peak = idle;

    const std::string options = "OPTIONS http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int round = 0; round < Bursts; ++round) {
        Descriptors fds;
        std::vector<int> clients;
        while (static_cast<int>(clients.size()) < burst) {
            // In steps the listeners' queues take, each accepted before the next.
            for (int k = 0; k < 500 && static_cast<int>(clients.size()) < burst; ++k) {
                const int fd = fds.Connect(port);
                ASSERT_GE(fd, 0) << platform::ErrorText(errno);
                clients.push_back(fd);
            }
            ASSERT_TRUE(RunUntil([&] { return context.Slots.Held() == static_cast<int>(clients.size()); }, 10000))
                << context.Slots.Held() << " of " << clients.size() << " accepted in burst " << round;
        }
        peak = std::max(peak, ResidentKiB());
        for (std::size_t k = 0; k < clients.size(); k += 2)
            ASSERT_EQ(::send(clients[k], options.data(), options.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(options.size()));
        for (std::size_t k = 1; k < clients.size(); k += 2)
            fds.Close(clients[k], true);
        // The proxy answers the others and closes them.
        std::vector<std::string> answers(clients.size());
        std::size_t ended = clients.size() / 2;
        QElapsedTimer t;
        t.start();
        while (ended < clients.size() && t.elapsed() < 20000) {
            for (std::size_t k = 0; k < clients.size(); k += 2) {
                if (clients[k] < 0)
                    continue;
                char in[4096];
                ssize_t n;
                while ((n = ::recv(clients[k], in, sizeof in, 0)) > 0)
                    answers[k].append(in, static_cast<std::size_t>(std::min<ssize_t>(n, 64)));
                if (n == 0) {
                    fds.Close(clients[k], false);
                    clients[k] = -1;
                    ++ended;
                }
            }
            platform::WaitYield(2);
        }
        ASSERT_EQ(ended, clients.size()) << "answered connections still open in burst " << round;
        for (std::size_t k = 0; k < clients.size(); k += 2)
            ASSERT_EQ(answers[k].rfind("HTTP/1.0 404", 0), 0u) << answers[k];
        ASSERT_TRUE(RunUntil([&] { return context.Slots.Held() == 0 && group.OpenConnections() == 0; }, 10000));
        peak = std::max(peak, ResidentKiB());
    }

    // A few seconds after the last close each loop holds only the slots it keeps...
    std::vector<int> held;
    EXPECT_TRUE(RunUntil(
        [&] {
            held = SlotsHeld(group);
            return *std::max_element(held.begin(), held.end()) <= ProxyEngine::KeptSlots;
        },
        5000))
        << "slots held per loop: " << ::testing::PrintToString(held);
    // ...and the resident memory is back near its idle figure (not judged under a sanitizer,
    // whose quarantine and shadow memory count as resident).
    std::int64_t after = ResidentKiB();
    if (ResidentMemoryIsOurs()) {
        EXPECT_TRUE(RunUntil([&] { return (after = ResidentKiB()) - idle <= AllowedKiB; }, 5000))
            << "idle " << idle << " KiB, highest " << peak << " KiB, " << after << " KiB after the last close";
    }
    std::printf("[ memory   ] %d bursts of %d connections on %d loops: %lld KiB idle, %lld KiB at most, %lld KiB "
                "after\n",
                Bursts, burst, Loops, static_cast<long long>(idle), static_cast<long long>(peak),
                static_cast<long long>(after));
}

} // namespace vp::test
