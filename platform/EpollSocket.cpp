// The sockets over the kernel: non-blocking POSIX sockets. Readiness comes from the epoll set
// (Poller) of their event loop, which the Qt event loop watches; names are resolved by Qt in
// the background.
// Every event a socket object reports belongs to its current connection: a connection that
// was closed, or replaced by a new one, reports nothing more.
#include "platform/NameLookup.h"
#include "platform/Poller.h"
#include "platform/Socket.h"
#include "platform/System.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QTimer>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_set>

namespace vp::platform {

namespace {

constexpr std::size_t ReadChunk = 512 * 1024;
constexpr int ReadsPerEvent = 4; // then the other connections get their turn
constexpr int AcceptsPerEvent = 64;
constexpr int LingerMs = 30000;                 // for queued bytes of a closed connection to go out
constexpr std::size_t CompactAfter = 64 * 1024; // sent bytes at the front of a queue that are let go
constexpr int NotSentLimit = 512 * 1024;        // unsent bytes a connection leaves in the kernel

QString Latin1(const std::string& text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

std::optional<Endpoint> EndpointOf(const QHostAddress& host, int port)
{
    Endpoint e;
    auto* in = reinterpret_cast<sockaddr_in*>(&e.address);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&e.address);
    if (host.protocol() == QAbstractSocket::IPv4Protocol) {
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(port));
        in->sin_addr.s_addr = htonl(host.toIPv4Address());
        e.length = sizeof(sockaddr_in);
        return e;
    }
    if (host.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    const Q_IPV6ADDR bytes = host.toIPv6Address();
    std::memcpy(&in6->sin6_addr, bytes.c, 16);
    e.length = sizeof(sockaddr_in6);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) { // an IPv4 address in IPv6 clothes: connected as IPv4
        std::uint32_t v4 = 0;
        std::memcpy(&v4, &bytes.c[12], 4);
        e = Endpoint{};
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(port));
        in->sin_addr.s_addr = v4;
        e.length = sizeof(sockaddr_in);
    }
    return e;
}

// The address as text; an IPv4 address mapped into IPv6 reads as IPv4.
std::string AddressText(const sockaddr_storage& a)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
        return text;
    }
    if (a.ss_family == AF_INET6) {
        const in6_addr& in6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6))
            inet_ntop(AF_INET, &in6.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &in6, text, sizeof text);
        return text;
    }
    return {};
}

int PortOf(const sockaddr_storage& a)
{
    if (a.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return 0;
}

std::string AddressText(const QHostAddress& address)
{
    const std::optional<Endpoint> e = EndpointOf(address, 0);
    return e ? AddressText(e->address) : address.toString().toStdString();
}

std::optional<sockaddr_storage> LocalEndpoint(int fd)
{
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return std::nullopt;
    return a;
}

std::string Describe(int error)
{
    switch (error) {
    case EADDRINUSE:
        return "The bound address is already in use";
    case EACCES:
    case EPERM:
        return "The address is protected";
    case EADDRNOTAVAIL:
        return "The address is not available";
    default:
        return ErrorText(error);
    }
}

int ErrorNumber(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return ConnectionRefusedError;
    case ETIMEDOUT:
        return SocketTimeoutError;
    case EACCES:
    case EPERM:
        return SocketAccessError;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return SocketResourceError;
    default:
        return NetworkError;
    }
}

// A connection's options: no delay for small writes, and at most NotSentLimit bytes waiting
// unsent in the kernel, so that a peer that does not read holds little of the kernel's memory
// either; what the peer takes in flight is not limited by it.
void SetConnectionOptions(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int notSent = NotSentLimit;
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &notSent, sizeof notSent);
}

// Writes as much of `out` from `sent` on as the kernel takes; the error number, 0 when none.
int SendQueued(int fd, const std::string& out, std::size_t& sent)
{
    while (sent < out.size()) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return n < 0 ? errno : EPIPE;
    }
    return 0;
}

// Octets of a file still to be sent, read by the kernel itself.
struct FilePart {
    int fd = -1;
    off_t offset = 0;
    std::int64_t left = 0;

    bool Pending() const { return fd >= 0; }
    void Close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        left = 0;
    }
};

// Sends as much of the file part as the kernel takes, at most 64 KiB per call; the error
// number, 0 when none. The part is closed once all of it is out.
int SendFilePart(int fd, FilePart& file)
{
    while (file.left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(file.left, 64 * 1024));
        const ssize_t n = ::sendfile(fd, file.fd, &file.offset, want);
        if (n > 0) {
            file.left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return n < 0 ? errno : EIO; // 0: the file ended before its length
    }
    file.Close();
    return 0;
}

struct EpollLoop;

class EpollSocket final : public Socket {
public:
    EpollSocket(int index, SocketEvents* events, EpollLoop& loop);
    ~EpollSocket() override;

    int State() const override;
    int LocalPort() const override;
    void SetLocalPort(int port) override;
    void SetLocalAddress(const std::string& address) override;
    bool Listen() override;
    std::string LastError() const override;
    bool Accept(Socket& listener, int requestId) override;
    void Connect(const std::string& host, int port, AddressCheck check = {}) override;
    void SendData(std::string_view data, bool moreFollows = false) override;
    void SendFile(int fd, std::int64_t offset, std::int64_t length) override;
    std::string GetData() override;
    std::int64_t BytesAvailable() const override;
    std::int64_t BytesToWrite() const override;
    bool EndedByReset() const override;
    void SetReadBufferSize(std::int64_t bytes) override;
    std::int64_t SendRoom() const override;
    void SetBudgeted(bool on) override;
    void SetPastBudgetRoom(std::int64_t bytes) override;
    bool MoveConnectionTo(Socket& to) override;
    void Close() override;
    std::string RemoteHostIP() const override;
    int RemotePort() const override;
    std::string RemoteHost() const override;
    std::string LocalIP() const override;
    std::intptr_t SocketHandle() const override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class Lingering;

// What the sockets of one event loop share.
struct EpollLoop {
    EpollLoop() = default;
    ~EpollLoop();
    EpollLoop(const EpollLoop&) = delete;
    EpollLoop& operator=(const EpollLoop&) = delete;

    Poller poller; // destroyed last
    // What every connection holds in memory: received and not yet taken, queued and not yet
    // sent (files excluded). Budgeted sockets stop reading while it is at the budget.
    std::int64_t heldBytes = 0;
    std::int64_t heldBudget = 0; // 0: none
    std::vector<EpollSocket::Impl*> budgetWaiters;
    std::unordered_set<Lingering*> lingering;
    std::unique_ptr<char[]> scratch{new char[ReadChunk]}; // one thread reads, one read at a time
    PortSharing portSharing = PortSharing::None;
};

// A closed connection whose queued bytes are still going out: it finishes on its own (or
// gives up after a while) and deletes itself; at the latest when its loop ends.
class Lingering final : public Poller::Watcher {
public:
    static void Start(EpollLoop& loop, int fd, std::string out, std::size_t sent, FilePart file)
    {
        auto* l = new Lingering(loop, fd, std::move(out), sent, file);
        loop.lingering.insert(l);
        loop.poller.Add(fd, EPOLLOUT, l);
        QTimer::singleShot(LingerMs, &l->context_, [l] { l->Finish(); });
    }
    void Ready(std::uint32_t) override
    {
        int error = SendQueued(fd_, out_, sent_);
        if (error == 0 && sent_ == out_.size())
            error = SendFilePart(fd_, file_);
        if (error != 0 || (sent_ == out_.size() && !file_.Pending()))
            Finish();
    }

    void Finish()
    {
        loop_.lingering.erase(this);
        loop_.poller.Forget(fd_);
        ::close(fd_);
        file_.Close();
        delete this;
    }

private:
    Lingering(EpollLoop& loop, int fd, std::string out, std::size_t sent, FilePart file)
        : loop_(loop), fd_(fd), out_(std::move(out)), sent_(sent), file_(file)
    {
    }
    EpollLoop& loop_;
    int fd_;
    std::string out_;
    std::size_t sent_;
    FilePart file_;
    QObject context_;
};

EpollLoop::~EpollLoop()
{
    while (!lingering.empty())
        (*lingering.begin())->Finish();
}

struct EpollSocket::Impl final : Poller::Watcher {
    enum class Mode { Closed, Listening, Resolving, Connecting, Connected, Closing };

    Impl(Socket& o, SocketEvents* e, EpollLoop& l) : owner(o), events(e), loop(l) {}
    ~Impl()
    {
        if (deferred)
            loop.poller.Cancel(this);
        StopWaitingForBudget();
    }

    Socket& owner;
    SocketEvents* events;
    EpollLoop& loop;
    Mode mode = Mode::Closed;
    int fd = -1;
    std::uint32_t watched = 0; // the events asked of the poller; 0: not registered
    std::uint64_t serial = 0;  // changes with every connection and every close

    // listening
    struct Offer {
        int id;
        int fd;
        std::string address;
        int port;
    };
    std::optional<Offer> offered; // a connection request being offered to the events
    int nextRequestId = 1;
    int localPort = 0;
    int boundPort = 0;
    std::string localAddress;
    std::string lastError;

    // a connection
    std::string in;  // received, not yet taken
    std::string out; // queued; the first `sent` bytes are gone
    std::size_t sent = 0;
    FilePart file; // queued after `out`
    std::int64_t readLimit = 0;
    bool readPaused = false;         // the received bytes reached readLimit
    bool budgeted = false;           // reads wait while heldBytes is at heldBudget
    bool budgetPaused = false;       // waiting so, in budgetWaiters
    std::int64_t pastBudgetRoom = 0; // what may still be read then
    std::int64_t accounted = 0;      // this connection's part of heldBytes
    bool progressPosted = false;     // bytes went out inside SendData
    int failure = 0;                 // the peer was found gone inside SendData
    bool resetByPeer = false;        // the connection ended with ECONNRESET
    bool deferred = false;           // Deferred is due
    // What SendRoom last found in the kernel, for the connection of roomSerial, when `given`
    // was givenThen. Bytes given since have gone to the kernel or wait in the queue.
    std::uint64_t given = 0; // bytes SendData and SendFile took for this connection
    mutable std::int64_t roomSeen = 0;
    mutable std::uint64_t givenThen = 0;
    mutable std::uint64_t roomSerial = 0; // 0: never looked
    std::string peerAddress;
    int peerPort = 0;
    std::string target; // the address being connected to
    int targetPort = 0;

    QObject context;           // posted calls and name lookups; deleted with the object
    QObject* lookup = nullptr; // a running name lookup; deleted to forget it

    std::int64_t Queued() const { return static_cast<std::int64_t>(out.size() - sent) + file.left; }
    bool Full() const { return readLimit > 0 && static_cast<std::int64_t>(in.size()) >= readLimit; }

    // Brings heldBytes up to date with this connection's buffers; once it is well below the
    // budget again, the sockets waiting for it read on.
    void Account()
    {
        const auto now = static_cast<std::int64_t>(in.size() + (out.size() - sent));
        const std::int64_t change = now - accounted;
        loop.heldBytes += change;
        accounted = now;
        if (change < 0)
            WakeBudgetWaiters(loop);
    }

    static void WakeBudgetWaiters(EpollLoop& loop)
    {
        if (loop.budgetWaiters.empty() ||
            (loop.heldBudget > 0 && loop.heldBytes > loop.heldBudget - loop.heldBudget / 8))
            return;
        std::vector<Impl*> waiting;
        waiting.swap(loop.budgetWaiters);
        for (Impl* w : waiting) {
            w->budgetPaused = false;
            w->Watch();
        }
    }

    // How much a read may take under the budget: -1 without a bound, 0 when the socket must
    // wait for it (it waits from now on).
    std::int64_t BudgetRoom()
    {
        if (!budgeted || loop.heldBudget <= 0 || loop.heldBytes < loop.heldBudget)
            return -1;
        if (pastBudgetRoom > 0)
            return pastBudgetRoom;
        if (!budgetPaused) {
            budgetPaused = true;
            loop.budgetWaiters.push_back(this);
            Watch();
        }
        return 0;
    }

    void StopWaitingForBudget()
    {
        if (!budgetPaused)
            return;
        budgetPaused = false;
        std::erase(loop.budgetWaiters, this);
    }

    void Watch()
    {
        std::uint32_t want = 0;
        if (mode == Mode::Listening || (mode == Mode::Connected && !readPaused && !budgetPaused))
            want |= EPOLLIN;
        if (mode == Mode::Connecting || ((mode == Mode::Connected || mode == Mode::Closing) && Queued() > 0))
            want |= EPOLLOUT;
        if (want == watched)
            return;
        if (want == 0)
            loop.poller.Remove(fd);
        else if (watched == 0)
            loop.poller.Add(fd, want, this);
        else
            loop.poller.Modify(fd, want);
        watched = want;
    }

    // Forgets the descriptor (the connection object's state is the caller's to set).
    void Drop()
    {
        if (fd < 0)
            return;
        if (watched != 0)
            loop.poller.Forget(fd);
        watched = 0;
        ::close(fd);
        fd = -1;
    }

    // Runs `fn` on a later pass of the event loop, unless the connection changed meanwhile.
    template <typename Fn> void Later(Fn fn)
    {
        QMetaObject::invokeMethod(
            &context,
            [this, fn = std::move(fn), s = serial] {
                if (s == serial)
                    fn();
            },
            Qt::QueuedConnection);
    }

    void Ready(std::uint32_t ready) override
    {
        const std::uint64_t s = serial;
        switch (mode) {
        case Mode::Listening:
            AcceptAll();
            return;
        case Mode::Connecting:
            FinishConnect(ready);
            return;
        case Mode::Connected:
        case Mode::Closing:
            if (mode == Mode::Connected && (ready & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                ReadReady();
            if (s == serial && (ready & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && Queued() > 0)
                WriteReady();
            return;
        default:
            return;
        }
    }

    void AcceptAll()
    {
        const std::uint64_t s = serial;
        for (int k = 0; k < AcceptsPerEvent; ++k) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int c = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    PauseAccepting();
                return;
            }
            offered = Offer{nextRequestId++, c, AddressText(peer), PortOf(peer)};
            events->OnConnectionRequest(owner, offered->id);
            if (offered) { // a request nobody accepted is refused
                ::close(offered->fd);
                offered.reset();
            }
            if (s != serial)
                return;
        }
    }

    // Out of descriptors: the pending connections wait in the kernel's queue for a while,
    // rather than the loop spinning on a listener it cannot take them from.
    void PauseAccepting()
    {
        loop.poller.Remove(fd);
        watched = 0;
        QTimer::singleShot(100, &context, [this, s = serial] {
            if (s == serial && mode == Mode::Listening)
                Watch();
        });
    }

    void StartConnect(const QHostAddress& address, int port)
    {
        const std::optional<Endpoint> e = EndpointOf(address, port);
        if (!e) {
            Later([this] { events->OnError(owner, NetworkError, "the address cannot be connected to"); });
            return;
        }
        fd = ::socket(e->address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            const int error = errno;
            Later([this, error] { events->OnError(owner, ErrorNumber(error), Describe(error)); });
            return;
        }
        ++serial;
        target = AddressText(e->address);
        targetPort = port;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&e->address), e->length) != 0 && errno != EINPROGRESS) {
            const int error = errno;
            Drop();
            Later([this, error] { events->OnError(owner, ErrorNumber(error), Describe(error)); });
            return;
        }
        mode = Mode::Connecting;
        Watch();
    }

    void FinishConnect(std::uint32_t ready)
    {
        // Writable without an error or hang-up: connected. Otherwise the socket says why.
        int error = 0;
        socklen_t length = sizeof error;
        if ((ready & (EPOLLERR | EPOLLHUP)) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if ((ready & (EPOLLERR | EPOLLHUP)) && error == 0)
            error = ECONNREFUSED; // hung up before it was ever connected
        if (error != 0) {
            Drop();
            mode = Mode::Closed;
            events->OnError(owner, ErrorNumber(error), Describe(error));
            return;
        }
        mode = Mode::Connected;
        SetConnectionOptions(fd);
        peerAddress = target;
        peerPort = targetPort;
        Watch();
        const std::uint64_t s = serial;
        events->OnConnect(owner);
        if (s == serial && Queued() > 0)
            WriteReady();
    }

    void ReadReady()
    {
        const std::int64_t budgetRoom = BudgetRoom();
        if (budgetRoom == 0)
            return;
        const std::uint64_t s = serial;
        std::size_t got = 0;
        bool ended = false;
        int error = 0;
        for (int k = 0; k < ReadsPerEvent && !Full(); ++k) {
            std::size_t room = ReadChunk;
            if (readLimit > 0)
                room = std::min(room, static_cast<std::size_t>(readLimit) - in.size());
            if (budgetRoom > 0)
                room = std::min(room, static_cast<std::size_t>(budgetRoom) - got);
            if (room == 0)
                break;
            const ssize_t n = ::read(fd, loop.scratch.get(), room);
            if (n > 0) {
                in.append(loop.scratch.get(), static_cast<std::size_t>(n));
                got += static_cast<std::size_t>(n);
                if (static_cast<std::size_t>(n) < room)
                    break;
                continue;
            }
            if (n == 0) {
                ended = true;
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                error = errno;
            }
            break;
        }
        Account();
        if (got > 0) {
            events->OnDataArrival(owner, static_cast<std::int64_t>(in.size()));
            if (s != serial || mode != Mode::Connected)
                return;
        }
        // Held until the bytes are taken, unless they were taken at once.
        if (!ended && error == 0 && Full()) {
            readPaused = true;
            Watch();
        }
        if (ended)
            PeerClosed();
        else if (error != 0)
            Failed(error);
    }

    // The peer has sent all it will: what is queued for it still goes out, then the
    // connection ends. What was received stays readable until the object is closed.
    void PeerClosed()
    {
        if (Queued() > 0) {
            mode = Mode::Closing;
            Watch();
            return;
        }
        Drop();
        mode = Mode::Closed;
        events->OnClose(owner);
    }

    void Failed(int error)
    {
        Drop();
        mode = Mode::Closed;
        resetByPeer = error == ECONNRESET;
        std::string().swap(out);
        sent = 0;
        file.Close();
        Account();
        const std::uint64_t s = serial;
        if (error != ECONNRESET && error != EPIPE) {
            events->OnError(owner, ErrorNumber(error), Describe(error));
            if (s != serial)
                return;
        }
        events->OnClose(owner);
    }

    void WriteReady()
    {
        const std::int64_t before = Queued();
        int error = SendQueued(fd, out, sent);
        if (error == 0 && sent == out.size() && file.Pending())
            error = SendFilePart(fd, file);
        const bool wrote = Queued() < before;
        TrimQueue();
        Account();
        if (error != 0) {
            Failed(error);
            return;
        }
        Watch();
        const std::uint64_t s = serial;
        if (wrote)
            Progress();
        if (s == serial && mode == Mode::Closing && Queued() == 0) {
            Drop();
            mode = Mode::Closed;
            events->OnClose(owner);
        }
    }

    // The rest of the file part, read into the queue (the file then ends no matter what).
    void TakeFileIntoQueue()
    {
        std::string rest(static_cast<std::size_t>(file.left), '\0');
        std::size_t got = 0;
        while (got < rest.size()) {
            const ssize_t n =
                ::pread(file.fd, rest.data() + got, rest.size() - got, file.offset + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        rest.resize(got);
        file.Close();
        Enqueue(rest);
    }

    // A queue keeps no more memory than it holds: given back once empty, and moved to a
    // buffer of its size once most of it has gone.
    void TrimQueue()
    {
        if (sent == out.size()) {
            std::string().swap(out);
            sent = 0;
        } else if (sent >= CompactAfter && sent * 2 > out.size()) {
            out = out.substr(sent);
            sent = 0;
        }
    }

    // Queues `data` behind what waits; the buffer grows to what it holds rather than doubling.
    void Enqueue(std::string_view data)
    {
        if (out.capacity() - out.size() >= data.size()) {
            out.append(data);
            return;
        }
        std::string grown;
        grown.reserve(out.size() - sent + data.size());
        grown.append(out, sent).append(data);
        out.swap(grown);
        sent = 0;
    }

    void Progress()
    {
        const std::uint64_t s = serial;
        events->OnSendProgress(owner);
        if (s == serial && Queued() == 0)
            events->OnSendComplete(owner);
    }

    // Bytes that went out inside SendData, or a peer found gone there, are reported once
    // the caller is done: the sender never hears of them in the middle of its own send.
    void PostProgress()
    {
        progressPosted = true;
        Post();
    }
    void PostFailure(int error)
    {
        failure = error;
        Post();
    }
    void Post()
    {
        if (!deferred) {
            deferred = true;
            loop.poller.Defer(this);
        }
    }
    void Deferred() override
    {
        deferred = false;
        const bool open = mode == Mode::Connected || mode == Mode::Closing;
        if (failure != 0) {
            const int error = failure;
            failure = 0;
            progressPosted = false;
            if (open)
                Failed(error);
            return;
        }
        if (progressPosted) {
            progressPosted = false;
            if (open)
                Progress();
        }
    }

    void Reset()
    {
        ++serial;
        mode = Mode::Closed;
        std::string().swap(in);
        std::string().swap(out);
        sent = 0;
        file.Close();
        readPaused = false;
        StopWaitingForBudget();
        pastBudgetRoom = 0;
        progressPosted = false;
        failure = 0;
        resetByPeer = false;
        peerAddress.clear();
        peerPort = 0;
        Account();
    }
};

EpollSocket::EpollSocket(int index, SocketEvents* events, EpollLoop& loop)
    : Socket(index, events), impl_(std::make_unique<Impl>(*this, events, loop))
{
}

EpollSocket::~EpollSocket()
{
    EpollSocket::Close();
}

int EpollSocket::State() const
{
    switch (impl_->mode) {
    case Impl::Mode::Closed:
        return sckClosed;
    case Impl::Mode::Listening:
        return sckListening;
    case Impl::Mode::Resolving:
        return sckResolvingHost;
    case Impl::Mode::Connecting:
        return sckConnecting;
    case Impl::Mode::Connected:
        return sckConnected;
    case Impl::Mode::Closing:
        return sckClosing;
    }
    return sckClosed;
}

int EpollSocket::LocalPort() const
{
    if (impl_->mode == Impl::Mode::Listening)
        return impl_->boundPort;
    if (impl_->mode == Impl::Mode::Connected)
        if (const auto a = LocalEndpoint(impl_->fd))
            return PortOf(*a);
    return impl_->localPort;
}

void EpollSocket::SetLocalPort(int port)
{
    impl_->localPort = port;
}

void EpollSocket::SetLocalAddress(const std::string& address)
{
    impl_->localAddress = address;
}

namespace {

// A listening socket on `e`, or -1 with errno. Sharing the port asks for SO_REUSEPORT, which
// the kernel grants only among sockets of one user that all ask for it.
int ListeningSocket(Endpoint& e, bool any, bool share, bool listen)
{
    int fd = ::socket(e.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && any) {
        if (const std::optional<Endpoint> v4 = EndpointOf(QHostAddress(QHostAddress::AnyIPv4), PortOf(e.address))) {
            e = *v4;
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        }
    }
    if (fd < 0)
        return -1;
    const int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (share)
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (any && e.address.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&e.address), e.length) != 0 ||
        (listen && ::listen(fd, 1024) != 0)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

bool EpollSocket::Listen()
{
    Close();
    Impl& d = *impl_;
    if (d.localPort < 0 || d.localPort > 65535) {
        d.lastError = "port " + std::to_string(d.localPort) + " is outside 1 to 65535";
        return false;
    }
    // Every address means both families on one socket where the machine has IPv6.
    const bool any = d.localAddress.empty();
    std::optional<Endpoint> e =
        EndpointOf(any ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(Latin1(d.localAddress)), d.localPort);
    if (!e) {
        d.lastError = "The address is not available";
        return false;
    }
    const PortSharing sharing = d.loop.portSharing;
    if (sharing == PortSharing::Opens && d.localPort != 0) {
        // A socket that does not share is refused while any listener holds the port: so is
        // another program's that would share it, another copy of this one's too.
        const int probe = ListeningSocket(*e, any, false, false);
        if (probe < 0) {
            d.lastError = Describe(errno);
            return false;
        }
        ::close(probe);
    }
    const int fd = ListeningSocket(*e, any, sharing != PortSharing::None, true);
    if (fd < 0) {
        d.lastError = Describe(errno);
        return false;
    }
    d.fd = fd;
    d.boundPort = LocalEndpoint(fd) ? PortOf(*LocalEndpoint(fd)) : d.localPort;
    d.mode = Impl::Mode::Listening;
    d.Watch();
    return true;
}

std::string EpollSocket::LastError() const
{
    return impl_->lastError;
}

bool EpollSocket::Accept(Socket& listener, int requestId)
{
    auto* from = dynamic_cast<EpollSocket*>(&listener);
    if (from == nullptr)
        return false;
    std::optional<Impl::Offer>& offer = from->impl_->offered;
    if (!offer || offer->id != requestId)
        return false;
    Impl::Offer taken = std::move(*offer);
    offer.reset();
    Close();
    Impl& d = *impl_;
    ++d.serial;
    d.fd = taken.fd;
    d.mode = Impl::Mode::Connected;
    d.peerAddress = std::move(taken.address);
    d.peerPort = taken.port;
    SetConnectionOptions(d.fd);
    d.Watch();
    return true;
}

void EpollSocket::Connect(const std::string& host, int port, AddressCheck check)
{
    const int state = State();
    if (state == sckResolvingHost || state == sckConnecting || state == sckConnected)
        return;
    Close();
    Impl& d = *impl_;
    // The name is resolved here rather than by the socket, so that the address can be
    // checked before anything is connected to it.
    auto* lookup = new QObject(&d.context);
    d.lookup = lookup;
    d.mode = Impl::Mode::Resolving;
    auto connectTo = [this, lookup, port, check](const QHostAddress& address) {
        Impl& self = *impl_;
        if (self.lookup != lookup)
            return; // closed meanwhile
        self.lookup = nullptr;
        self.mode = Impl::Mode::Closed;
        lookup->deleteLater();
        if (check && !check(AddressText(address))) {
            Events()->OnError(*this, RefusedAddressError, "the address is refused");
            return;
        }
        self.StartConnect(address, port);
    };
    const QHostAddress literal(Latin1(host));
    if (!literal.isNull()) {
        if (check && !check(AddressText(literal))) {
            // Reported on the next pass, as a lookup would be: no event inside this call.
            QTimer::singleShot(0, lookup, [connectTo, literal] { connectTo(literal); });
            return;
        }
        connectTo(literal); // checked; connecting reports its outcome later
        return;
    }
    // A child of `lookup`: deleting that forgets the lookup too.
    new NameLookup(Latin1(host), lookup, [this, lookup, connectTo](const QHostInfo& info) {
        Impl& self = *impl_;
        if (self.lookup != lookup)
            return;
        QHostAddress chosen;
        for (const QHostAddress& a : info.addresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                chosen = a; // IPv4 first: the loopback-only namespaces of the tests have no IPv6 route either
                break;
            }
            if (chosen.isNull())
                chosen = a;
        }
        if (info.error() != QHostInfo::NoError || chosen.isNull()) {
            self.lookup = nullptr;
            self.mode = Impl::Mode::Closed;
            lookup->deleteLater();
            Events()->OnError(*this, HostNotFoundError, "host not found");
            return;
        }
        connectTo(chosen);
    });
}

void EpollSocket::SendData(std::string_view data, bool moreFollows)
{
    Impl& d = *impl_;
    if (data.empty())
        return;
    if (d.file.Pending())
        d.TakeFileIntoQueue(); // bytes sent after a file go after all of it
    if (d.mode == Impl::Mode::Connecting || d.Queued() > 0) {
        d.given += data.size();
        d.Enqueue(data);
        d.Account();
        return; // goes out when the socket can take it
    }
    if (d.mode != Impl::Mode::Connected && d.mode != Impl::Mode::Closing)
        return;
    d.given += data.size();
    // Straight to the kernel, as far as it takes it without blocking: a burst of answers
    // then does not pile up in our memory.
    std::size_t sent = 0;
    for (;;) {
        const ssize_t n =
            ::send(d.fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0));
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            if (sent == data.size())
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // The peer is gone: the connection ends once the caller is done.
            d.PostFailure(errno);
            return;
        }
        break;
    }
    if (sent < data.size()) {
        d.out.assign(data.substr(sent));
        d.sent = 0;
        d.Account();
        d.Watch();
    }
    if (sent > 0)
        d.PostProgress();
}

void EpollSocket::SendFile(int fd, std::int64_t offset, std::int64_t length)
{
    Impl& d = *impl_;
    if (length <= 0 || d.file.Pending() ||
        (d.mode != Impl::Mode::Connected && d.mode != Impl::Mode::Closing && d.mode != Impl::Mode::Connecting)) {
        ::close(fd);
        return;
    }
    const bool waiting = d.mode == Impl::Mode::Connecting || d.Queued() > 0;
    d.given += static_cast<std::uint64_t>(length);
    d.file = FilePart{fd, static_cast<off_t>(offset), length};
    if (waiting) {
        d.Watch();
        return; // goes out when the socket can take it
    }
    const int error = SendFilePart(d.fd, d.file);
    if (error != 0) {
        d.PostFailure(error);
        return;
    }
    if (d.file.Pending())
        d.Watch();
    if (!d.file.Pending() || d.file.offset > static_cast<off_t>(offset))
        d.PostProgress();
}

std::string EpollSocket::GetData()
{
    Impl& d = *impl_;
    if (d.in.empty())
        return {};
    std::string data = std::move(d.in);
    d.in = std::string();
    d.Account();
    if (d.readPaused) {
        d.readPaused = false;
        if (d.mode == Impl::Mode::Connected)
            d.Watch();
    }
    return data;
}

std::int64_t EpollSocket::BytesAvailable() const
{
    return static_cast<std::int64_t>(impl_->in.size());
}

std::int64_t EpollSocket::BytesToWrite() const
{
    return impl_->Queued();
}

bool EpollSocket::EndedByReset() const
{
    return impl_->resetByPeer;
}

std::int64_t EpollSocket::SendRoom() const
{
    const Impl& d = *impl_;
    if (d.mode != Impl::Mode::Connected || d.Queued() > 0)
        return 0;
    // Nothing is queued: every byte given since the last look went to the kernel, whose room
    // has shrunk by at most that much (what the peer takes meanwhile only adds to it). The
    // kernel is asked again once half of what it had is used, so a stream of small sends
    // costs no system call each and the room is never overstated.
    const auto used = static_cast<std::int64_t>(d.given - d.givenThen);
    if (d.roomSerial == d.serial && used < d.roomSeen - d.roomSeen / 2)
        return d.roomSeen - used;
    int size = 0, queued = 0, unsent = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(d.fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || ::ioctl(d.fd, SIOCOUTQ, &queued) != 0 ||
        ::ioctl(d.fd, SIOCOUTQNSD, &unsent) != 0)
        return 0;
    // The kernel counts its own overhead in the buffer's size too: a quarter of it is kept back.
    d.roomSeen = std::max<std::int64_t>(
        0, std::min<std::int64_t>(std::int64_t{size} - queued - size / 4, NotSentLimit - unsent));
    d.givenThen = d.given;
    d.roomSerial = d.serial;
    return d.roomSeen;
}

void EpollSocket::SetPastBudgetRoom(std::int64_t bytes)
{
    Impl& d = *impl_;
    d.pastBudgetRoom = bytes;
    if (bytes > 0 && d.budgetPaused) {
        d.StopWaitingForBudget();
        d.Watch();
    }
}

void EpollSocket::SetBudgeted(bool on)
{
    Impl& d = *impl_;
    d.budgeted = on;
    if (!on && d.budgetPaused) {
        d.StopWaitingForBudget();
        d.Watch();
    }
}

void EpollSocket::SetReadBufferSize(std::int64_t bytes)
{
    Impl& d = *impl_;
    d.readLimit = bytes;
    if (d.readPaused && (bytes <= 0 || static_cast<std::int64_t>(d.in.size()) < bytes)) {
        d.readPaused = false;
        if (d.mode == Impl::Mode::Connected)
            d.Watch();
    }
}

void EpollSocket::Close()
{
    Impl& d = *impl_;
    delete std::exchange(d.lookup, nullptr); // a name lookup's answer is not waited for
    if (d.offered) {
        ::close(d.offered->fd);
        d.offered.reset();
    }
    if (d.fd >= 0 && (d.mode == Impl::Mode::Connected || d.mode == Impl::Mode::Closing) && d.Queued() > 0) {
        if (d.watched != 0)
            d.loop.poller.Remove(d.fd);
        d.watched = 0;
        Lingering::Start(d.loop, d.fd, std::move(d.out), d.sent, d.file);
        d.file = FilePart{}; // the lingering connection closes it
        d.fd = -1;
    }
    d.Drop();
    d.Reset();
}

bool EpollSocket::MoveConnectionTo(Socket& to)
{
    Impl& from = *impl_;
    auto* target = dynamic_cast<EpollSocket*>(&to);
    // Only within one loop: the descriptor stays in its epoll set.
    if (target == nullptr || &target->impl_->loop != &from.loop || &to == this || from.mode != Impl::Mode::Connected ||
        from.fd < 0 || from.Queued() > 0 || !from.in.empty() || from.failure != 0)
        return false;
    to.Close();
    Impl& d = *target->impl_;
    ++d.serial;
    d.fd = std::exchange(from.fd, -1);
    d.watched = std::exchange(from.watched, 0);
    d.mode = Impl::Mode::Connected;
    d.peerAddress = from.peerAddress;
    d.peerPort = from.peerPort;
    if (from.roomSerial == from.serial) { // the same connection: what SendRoom knew of it holds
        d.roomSeen = from.roomSeen - static_cast<std::int64_t>(from.given - from.givenThen);
        d.givenThen = d.given;
        d.roomSerial = d.serial;
    }
    if (d.watched != 0)
        d.loop.poller.Rebind(d.fd, &d); // still watched by the kernel as it was: no call
    d.Watch();
    from.Reset();
    return true;
}

std::string EpollSocket::RemoteHostIP() const
{
    return impl_->peerAddress;
}

int EpollSocket::RemotePort() const
{
    return impl_->peerPort;
}

std::string EpollSocket::RemoteHost() const
{
    return RemoteHostIP();
}

std::string EpollSocket::LocalIP() const
{
    if (impl_->mode == Impl::Mode::Connected)
        if (const auto a = LocalEndpoint(impl_->fd))
            return AddressText(*a);
    return PrimaryLocalIPv4();
}

std::intptr_t EpollSocket::SocketHandle() const
{
    return impl_->mode == Impl::Mode::Connected ? static_cast<std::intptr_t>(impl_->fd) : -1;
}

// The sockets of one event loop.
class EpollSockets final : public SocketFactory {
public:
    std::unique_ptr<Socket> Make(int index, SocketEvents* events) override
    {
        return std::make_unique<EpollSocket>(index, events, loop_);
    }
    std::int64_t HeldBytes() const override { return loop_.heldBytes; }
    void SetHeldBytesBudget(std::int64_t bytes) override
    {
        loop_.heldBudget = bytes;
        EpollSocket::Impl::WakeBudgetWaiters(loop_);
    }
    void SetPortSharing(PortSharing sharing) override { loop_.portSharing = sharing; }

private:
    EpollLoop loop_;
};

} // namespace

std::unique_ptr<SocketFactory> MakeEpollSockets()
{
    return std::make_unique<EpollSockets>();
}

} // namespace vp::platform
