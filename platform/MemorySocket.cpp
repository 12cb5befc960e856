/*
 * Joins sockets to peer objects inside one process: a send appends to a string on the other side
 * and no kernel connection is made. The sockets of one MemorySockets share its listening ports,
 * served hosts and port counter. Dial offers a peer to a listener, whose handler accepts it onto a
 * socket, while Connect looks up a served host and makes the peer itself. Every event to the owner
 * is queued first, so the thread that makes the sockets must run an event loop.
 */
#include "platform/MemorySocket.h"

#include <QObject>
#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <utility>

namespace vp::platform {

namespace {

// What SendRoom offers: as much as a kernel's socket hands on at once at most.
constexpr std::int64_t Room = 512 * 1024;

bool IsAddressLiteral(const std::string& host)
{
    return !host.empty() && host.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos &&
           (host.find(':') != std::string::npos || host.find_first_not_of("0123456789.") == std::string::npos);
}

} // namespace

// One end of a connection, the other being the MemoryPeer in peer_. While attached, each side
// points at the other, so both pointers are set in Attach and cleared in Detach.
class MemorySocket final : public Socket {
public:
    MemorySocket(int index, SocketEvents* events, MemorySockets& net) : Socket(index, events), net_(net)
    {
        net_.sockets_.insert(this);
    }
    ~MemorySocket() override
    {
        // Frees a listening port and tells the peer the socket is gone. This and the erase below
        // use net_, so the MemorySockets must outlive its sockets.
        MemorySocket::Close();
        net_.sockets_.erase(this);
    }

    int State() const override
    {
        switch (mode_) {
        case Mode::Listening:
            return sckListening;
        case Mode::Connecting:
            return sckConnecting;
        case Mode::Connected:
            return sckConnected;
        case Mode::Closed:
            break;
        }
        return sckClosed;
    }
    int LocalPort() const override
    {
        // With a local port of 0, a listening socket tells the number it was given; once closed it
        // tells 0 again.
        return mode_ == Mode::Listening || mode_ == Mode::Connected ? boundPort_ : localPort_;
    }
    void SetLocalPort(int port) override { localPort_ = port; }
    void SetLocalAddress(const std::string&) override {} // a listener here hears every address

    bool Listen() override
    {
        // Closing first removes this socket's own entry, so listening again on the same port does
        // not find it in use. A Listen that fails leaves the socket closed.
        Close();
        if (localPort_ < 0 || localPort_ > 65535) {
            lastError_ = "port " + std::to_string(localPort_) + " is outside 1 to 65535";
            return false;
        }
        // Port 0 takes the next number from the counter that Connect and Dial also draw on.
        const int port = localPort_ == 0 ? net_.nextPort_++ : localPort_;
        if (net_.listeners_.count(port) != 0) {
            lastError_ = "The bound address is already in use";
            return false;
        }
        net_.listeners_[port] = this;
        boundPort_ = port;
        mode_ = Mode::Listening;
        return true;
    }
    std::string LastError() const override { return lastError_; }

    bool Accept(Socket& listener, int requestId) override
    {
        auto* from = dynamic_cast<MemorySocket*>(&listener);
        if (from == nullptr || &from->net_ != &net_)
            return false;
        const auto offer = from->offers_.find(requestId);
        if (offer == from->offers_.end())
            return false;
        // The offer is taken out before Close: a listener that accepts onto itself would otherwise
        // mark this peer as refused along with the rest. Its absence also tells Offer that the
        // request was accepted.
        std::shared_ptr<MemoryPeer> peer = std::move(offer->second);
        from->offers_.erase(offer);
        Close();
        Attach(std::move(peer), from->boundPort_);
        return true;
    }

    void Connect(const std::string& host, int port, AddressCheck check) override
    {
        if (mode_ == Mode::Connecting || mode_ == Mode::Connected)
            return;
        Close();
        mode_ = Mode::Connecting;
        // Close has just raised serial_, so another Close before this runs cancels the attempt
        // without an event. The host is looked up only when it runs, so a Serve made in between
        // still counts.
        Later([this, host, port, check = std::move(check)] {
            const auto served = net_.served_.find(MemorySockets::Key(host, port));
            const std::string address = IsAddressLiteral(host)         ? host
                                        : served != net_.served_.end() ? served->second.address
                                                                       : "127.0.0.1";
            if (check && !check(address)) {
                Failed(RefusedAddressError, "the address is refused");
                return;
            }
            if (served == net_.served_.end()) {
                Failed(ConnectionRefusedError, "Connection refused");
                return;
            }
            std::shared_ptr<MemoryPeer> peer(new MemoryPeer(address, port));
            // Listed before OnConnect is told, so its handler already finds the peer through
            // Connections.
            served->second.connections.push_back(peer);
            Attach(std::move(peer), net_.nextPort_++);
            // Emptying pending_ brings BytesToWrite back to 0 and lets the progress call go on to
            // OnSendComplete. That call is queued, so OnConnect comes first.
            if (!pending_.empty()) { // what was sent while connecting goes first
                peer_->received_ += std::exchange(pending_, {});
                PostProgress();
            }
            Events()->OnConnect(*this);
        });
    }

    void SendData(std::string_view data, bool = false) override
    {
        if (data.empty())
            return;
        if (mode_ == Mode::Connecting) {
            pending_.append(data);
            return;
        }
        if (mode_ != Mode::Connected)
            return;
        // Between the peer's end and its queued close the socket still counts as connected: bytes
        // sent then are dropped, yet progress is told.
        if (!peer_->ended_)
            peer_->received_.append(data);
        PostProgress();
    }

    void SendFile(int fd, std::int64_t offset, std::int64_t length) override
    {
        // Takes over fd and closes it whatever the state. The bytes are read here in full, so the
        // file may change once this returns; a negative length reads nothing.
        std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), '\0');
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got,
                                      static_cast<off_t>(offset) + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        bytes.resize(got);
        SendData(bytes);
        // If 6 bytes are found where 10 were asked for, the 6 are sent and their progress told
        // before this error, as queued calls run in order.
        if (got < static_cast<std::size_t>(std::max<std::int64_t>(length, 0)) && mode_ == Mode::Connected) {
            failing_ = true; // as the kernel's sockets do, the connection ends
            Later([this] { Failed(NetworkError, "the file ended before its length"); });
        }
    }

    std::string GetData() override { return std::exchange(in_, {}); }
    std::int64_t BytesAvailable() const override { return static_cast<std::int64_t>(in_.size()); }
    std::int64_t BytesToWrite() const override { return static_cast<std::int64_t>(pending_.size()); }
    bool EndedByReset() const override { return resetByPeer_; }
    // These sockets take whatever their peer sends at once: no bound on reading applies.
    void SetReadBufferSize(std::int64_t) override {}
    void SetBudgeted(bool) override {}
    void SetPastBudgetRoom(std::int64_t) override {}
    std::int64_t SendRoom() const override { return mode_ == Mode::Connected ? Room : 0; }

    bool MoveConnectionTo(Socket& to) override
    {
        auto* target = dynamic_cast<MemorySocket*>(&to);
        // Refused while received bytes wait in in_, which would not move along, or while a failure
        // is posted, which the Close below would cancel.
        if (target == nullptr || target == this || &target->net_ != &net_ || mode_ != Mode::Connected || !in_.empty() ||
            failing_)
            return false;
        to.Close();
        // With peer_ emptied, Close finds nothing to detach and the peer is not marked closed. An
        // end of the peer still queued here is dropped with the old serial_, and Attach posts it
        // again for the target.
        std::shared_ptr<MemoryPeer> peer = std::move(peer_);
        const int port = boundPort_;
        Close();
        target->Attach(std::move(peer), port);
        return true;
    }

    void Close() override
    {
        if (mode_ == Mode::Listening && net_.listeners_[boundPort_] == this)
            net_.listeners_.erase(boundPort_);
        for (auto& [id, peer] : offers_)
            peer->closedBySocket_ = true;
        offers_.clear();
        Detach(true);
        // Cancels every call posted so far, so closing raises no event, not even for data or an
        // end already queued.
        ++serial_;
        mode_ = Mode::Closed;
        in_.clear();
        pending_.clear();
        resetByPeer_ = false;
        peerAddress_.clear();
        peerPort_ = 0;
        progressPosted_ = false;
        arrivalPosted_ = false;
        failing_ = false;
    }

    // Told until the object is closed or connected again, also after the peer ended.
    std::string RemoteHostIP() const override { return peerAddress_; }
    int RemotePort() const override { return peerPort_; }
    std::string RemoteHost() const override { return RemoteHostIP(); }
    std::string LocalIP() const override { return "127.0.0.1"; }
    // No descriptor: the connection's local port stands for one.
    std::intptr_t SocketHandle() const override { return mode_ == Mode::Connected ? boundPort_ : -1; }

    // From the peer.
    void Arrive(std::string_view bytes)
    {
        in_.append(bytes);
        // Bytes that come before the queued call runs share one event: 2 and then 3 give a single
        // OnDataArrival with 5, if none are taken in between.
        if (arrivalPosted_)
            return;
        arrivalPosted_ = true;
        Later([this] {
            arrivalPosted_ = false;
            if (mode_ == Mode::Connected && !in_.empty())
                Events()->OnDataArrival(*this, static_cast<std::int64_t>(in_.size()));
        });
    }
    void PeerEnded(bool reset)
    {
        // Queued behind any arrival, so the last data is told before the close. in_ is kept, and
        // GetData still returns what was not taken.
        Later([this, reset] {
            Detach(false);
            mode_ = Mode::Closed;
            resetByPeer_ = reset;
            Events()->OnClose(*this);
        });
    }
    // A client dials this listener.
    void Offer(std::shared_ptr<MemoryPeer> peer)
    {
        const int id = nextRequestId_++;
        offers_[id] = std::move(peer);
        Later([this, id] {
            // The handler must accept during this call; afterwards the request is gone.
            Events()->OnConnectionRequest(*this, id);
            const auto left = offers_.find(id);
            if (left != offers_.end()) { // a request nobody accepted is refused
                left->second->closedBySocket_ = true;
                offers_.erase(left);
            }
        });
    }

private:
    enum class Mode { Closed, Listening, Connecting, Connected };

    void Attach(std::shared_ptr<MemoryPeer> peer, int localPort)
    {
        // Raised before anything is posted below, so those calls belong to the new connection and
        // older ones are dropped.
        ++serial_;
        mode_ = Mode::Connected;
        boundPort_ = localPort;
        peer_ = std::move(peer);
        peer_->socket_ = this;
        peerAddress_ = peer_->address_;
        peerPort_ = peer_->port_;
        // Replays what the peer did before it had a socket, data first and then its end.
        if (!peer_->early_.empty())
            Arrive(std::exchange(peer_->early_, {}));
        if (peer_->ended_)
            PeerEnded(peer_->resetEnd_);
    }
    void Detach(bool bySocket)
    {
        if (!peer_)
            return;
        peer_->closedBySocket_ = bySocket;
        peer_->socket_ = nullptr;
        peer_.reset();
    }
    void Failed(int number, const std::string& description)
    {
        Detach(true);
        mode_ = Mode::Closed;
        pending_.clear();
        // The handler may close or reconnect the socket, which changes serial_; OnClose is then
        // left out, since it would speak of the wrong connection. A failed connect gets no
        // OnClose, as nothing was open.
        const std::uint64_t s = serial_;
        Events()->OnError(*this, number, description);
        if (s == serial_ && number != RefusedAddressError && number != ConnectionRefusedError)
            Events()->OnClose(*this);
    }
    void PostProgress()
    {
        // Several sends before the queued call runs share one progress event.
        if (progressPosted_)
            return;
        progressPosted_ = true;
        Later([this] {
            progressPosted_ = false;
            // A failure or the peer's end leaves serial_ as it was, so the mode has to be checked
            // as well.
            if (mode_ != Mode::Connected)
                return;
            const std::uint64_t s = serial_;
            Events()->OnSendProgress(*this);
            if (s == serial_ && pending_.empty())
                Events()->OnSendComplete(*this);
        });
    }
    // Runs `fn` on a later pass of the event loop, unless the connection changed meanwhile.
    template <typename Fn> void Later(Fn fn)
    {
        // Qt discards queued calls with their context object, so none runs on a socket already
        // destroyed.
        QMetaObject::invokeMethod(
            &context_,
            [this, fn = std::move(fn), s = serial_]() mutable {
                if (s == serial_)
                    fn();
            },
            Qt::QueuedConnection);
    }

    MemorySockets& net_;
    Mode mode_ = Mode::Closed;
    std::uint64_t serial_ = 0; // changes with every connection and every close
    int localPort_ = 0;
    int boundPort_ = 0;
    std::string lastError_;
    int nextRequestId_ = 1;
    std::map<int, std::shared_ptr<MemoryPeer>> offers_;
    std::shared_ptr<MemoryPeer> peer_;
    std::string peerAddress_;
    int peerPort_ = 0;
    std::string in_;      // received, not yet taken
    std::string pending_; // sent while connecting
    bool resetByPeer_ = false;
    bool progressPosted_ = false;
    bool arrivalPosted_ = false;
    // Set from a file that fell short until the next Close.
    bool failing_ = false;
    QObject context_; // posted calls; deleted with the socket

    friend class MemorySockets;
};

void MemoryPeer::Send(std::string_view bytes)
{
    if (ended_ || closedBySocket_)
        return;
    // Without a socket the request still waits to be accepted, and Attach delivers the bytes
    // later.
    if (socket_ != nullptr)
        socket_->Arrive(bytes);
    else
        early_.append(bytes);
}

void MemoryPeer::Close()
{
    if (ended_)
        return;
    // The first end counts: a Reset after Close changes nothing. With no socket yet, the flag
    // alone is kept for Attach to report.
    ended_ = true;
    if (socket_ != nullptr)
        socket_->PeerEnded(false);
}

void MemoryPeer::Reset()
{
    if (ended_)
        return;
    ended_ = true;
    resetEnd_ = true;
    if (socket_ != nullptr)
        socket_->PeerEnded(true);
}

std::string MemoryPeer::Take()
{
    // Returns what the socket sent since the last call.
    return std::exchange(received_, {});
}

MemorySockets::~MemorySockets() = default;

std::unique_ptr<Socket> MemorySockets::Make(int index, SocketEvents* events)
{
    return std::make_unique<MemorySocket>(index, events, *this);
}

std::int64_t MemorySockets::HeldBytes() const
{
    // Bytes already handed to a peer, or waiting in its early_, are not counted.
    std::int64_t held = 0;
    for (const MemorySocket* s : sockets_)
        held += s->BytesAvailable() + s->BytesToWrite();
    return held;
}

std::string MemorySockets::Key(const std::string& host, int port)
{
    return host + ":" + std::to_string(port);
}

std::shared_ptr<MemoryPeer> MemorySockets::Dial(int port, const std::string& address)
{
    const auto listener = listeners_.find(port);
    if (listener == listeners_.end())
        return nullptr;
    // Returned before the listener has answered, so the caller may send or close at once. A null
    // result means nobody listens on the port.
    std::shared_ptr<MemoryPeer> peer(new MemoryPeer(address, nextPort_++));
    listener->second->Offer(peer);
    return peer;
}

void MemorySockets::Serve(const std::string& host, int port, const std::string& address)
{
    // Serving the same host and port again replaces the address and keeps the connections.
    served_[Key(host, port)].address = address;
}

const std::vector<std::shared_ptr<MemoryPeer>>& MemorySockets::Connections(const std::string& host, int port)
{
    // A reference to the list itself, which grows with later connections.
    return served_[Key(host, port)].connections;
}

} // namespace vp::platform
