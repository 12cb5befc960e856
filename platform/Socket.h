// The socket component: TCP socket objects with a slot index, living in families that
// grow, made by the factory of their event loop. Bytes cross this interface as std::string,
// one character per byte; Qt stays inside platform/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vp::platform {

// Socket states as the engine tests them.
enum SocketState : int {
    sckClosed = 0,
    sckListening = 2,
    sckResolvingHost = 4,
    sckConnecting = 6,
    sckConnected = 7,
    sckClosing = 8,
};

class Socket;

// The numbers OnError reports.
enum SocketError : int {
    ConnectionRefusedError = 0,
    HostNotFoundError = 2,
    SocketAccessError = 3,
    SocketResourceError = 4,
    SocketTimeoutError = 5,
    NetworkError = 7,
};

// Events of a socket object. Every handler gets the socket, which carries its index.
class SocketEvents {
public:
    virtual ~SocketEvents() = default;
    virtual void OnConnectionRequest(Socket& listener, int requestId) = 0;
    virtual void OnConnect(Socket& socket) = 0;
    virtual void OnDataArrival(Socket& socket, std::int64_t bytesAvailable) = 0;
    // Some queued bytes went out; BytesToWrite() tells how many are left.
    virtual void OnSendProgress(Socket& socket) = 0;
    // Everything handed to SendData has gone out.
    virtual void OnSendComplete(Socket& socket) = 0;
    virtual void OnClose(Socket& socket) = 0;
    virtual void OnError(Socket& socket, int number, const std::string& description) = 0;
};

// A TCP socket object as the engine meets it. EpollSockets makes the ones over the kernel,
// MemorySockets the ones of the unit tests; a socket meets only sockets of its own maker
// (Accept, MoveConnectionTo).
class Socket {
public:
    Socket(int index, SocketEvents* events) : index_(index), events_(events) {}
    virtual ~Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Index() const { return index_; }
    virtual int State() const = 0;

    virtual int LocalPort() const = 0;
    virtual void SetLocalPort(int port) = 0;
    // Local address to listen on; empty means every address.
    virtual void SetLocalAddress(const std::string& address) = 0;

    // Starts listening on LocalPort(), on every address of both families when no local address
    // is set; false (and LastError()) when that fails.
    virtual bool Listen() = 0;
    virtual std::string LastError() const = 0;

    // Takes over the connection of a pending connection request of `listener`.
    virtual bool Accept(Socket& listener, int requestId) = 0;

    // Decides, once a name is resolved, whether its address may be connected to.
    using AddressCheck = std::function<bool(const std::string& address)>;
    static constexpr int RefusedAddressError = 1000; // the OnError number when the check refused

    // Resolves (in the background) and connects; the outcome arrives as OnConnect or OnError.
    // With a check, nothing is connected to an address it refuses. Leaves an attempt that is
    // still resolving or connecting alone.
    virtual void Connect(const std::string& host, int port, AddressCheck check = {}) = 0;

    // moreFollows: the caller sends more at once (SendFile, say), so the kernel may hold these
    // octets back to go out in the same segments as what follows (MSG_MORE), not alone.
    virtual void SendData(std::string_view data, bool moreFollows = false) = 0;
    // Sends `length` octets of the open file `fd` from `offset` on, after what is queued,
    // straight from the file to the connection. The socket takes the descriptor over and
    // closes it once they are out or the connection ends. Progress and completion are told as
    // for SendData; a file that turns out shorter ends the connection.
    virtual void SendFile(int fd, std::int64_t offset, std::int64_t length) = 0;
    // Every byte received so far.
    virtual std::string GetData() = 0;
    virtual std::int64_t BytesAvailable() const = 0;
    virtual std::int64_t BytesToWrite() const = 0;
    // Whether the connection last reported closed was ended by a reset from the peer rather
    // than an orderly close; told until the object is closed or connected again.
    virtual bool EndedByReset() const = 0;
    // Bounds the bytes taken from the kernel and held unread (0: no bound).
    virtual void SetReadBufferSize(std::int64_t bytes) = 0;
    // About how many bytes SendData would hand to the kernel at once now, never more; 0 while
    // bytes of ours wait in the queue (the kernel's buffer is full then) or without a
    // connection.
    virtual std::int64_t SendRoom() const = 0;
    // A budgeted socket takes nothing from the kernel while the sockets of its maker together
    // hold the budget of SetHeldBytesBudget, and reads on once they hold well below it again,
    // or once SetPastBudgetRoom lets it.
    virtual void SetBudgeted(bool on) = 0;
    // What a budgeted socket may still read while the budget is used up: bytes its peer hands
    // on at once, which the budget never sees. 0: it waits.
    virtual void SetPastBudgetRoom(std::int64_t bytes) = 0;

    // Moves the open connection of this object to `to`, which closes what it had first: the
    // same descriptor, peer and state, now reporting to `to`'s events. Only between messages:
    // false (and nothing moved) unless this object is connected with nothing queued to send,
    // nothing received left untaken and no failure pending. This object is closed after it.
    virtual bool MoveConnectionTo(Socket& to) = 0;

    // Ends the connection. Bytes still queued are written out in the background; the
    // object is closed at once and can carry a new connection.
    virtual void Close() = 0;

    virtual std::string RemoteHostIP() const = 0;
    virtual int RemotePort() const = 0;
    // The peer's name: the address text unless a reverse lookup has answered.
    virtual std::string RemoteHost() const = 0;
    virtual std::string LocalIP() const = 0;
    static std::string LocalHostName();
    // Negative when there is no connection.
    virtual std::intptr_t SocketHandle() const = 0;

protected:
    SocketEvents* Events() const { return events_; }

private:
    int index_;
    SocketEvents* events_;
};

// How the listeners of a factory share their port with the listeners of other event loops.
enum class PortSharing {
    None,  // alone on the port
    Opens, // alone on it when it starts listening, then open to listeners that join it
    Joins, // beside the listeners of the port that opened it to them
};

// Makes the sockets of one event loop and holds what they share: the budget of held bytes
// and, for the kernel's sockets, the loop's epoll set.
class SocketFactory {
public:
    virtual ~SocketFactory() = default;
    virtual std::unique_ptr<Socket> Make(int index, SocketEvents* events) = 0;
    // What the sockets hold in memory now: bytes received and not yet taken by GetData, and
    // bytes queued and not yet sent (files excluded).
    virtual std::int64_t HeldBytes() const = 0;
    // The budget of what the sockets hold, past which budgeted sockets stop reading (0: none).
    virtual void SetHeldBytesBudget(std::int64_t bytes) = 0;
    // For the listeners made from now on; sockets that never meet another loop's ignore it.
    virtual void SetPortSharing(PortSharing) {}
};

// The sockets over the kernel, with an epoll set of their own.
std::unique_ptr<SocketFactory> MakeEpollSockets();

// An indexed family of sockets that grows at run time; element 0 exists from the start.
class SocketFamily {
public:
    SocketFamily(SocketFactory& factory, SocketEvents* events);
    Socket& operator()(int index) { return *items_.at(static_cast<std::size_t>(index)); }
    const Socket& operator()(int index) const { return *items_.at(static_cast<std::size_t>(index)); }
    int Count() const { return static_cast<int>(items_.size()); }
    // Whether the element `index` exists: a family may leave out indices below its count.
    bool Has(int index) const
    {
        return index >= 0 && index < Count() && items_[static_cast<std::size_t>(index)] != nullptr;
    }
    // Adds the element with the next free index and returns it.
    Socket& Add();
    // Makes the element `index` when it does not exist, and returns it; missing indices below
    // it stay missing.
    Socket& Place(int index);
    // Removes the element `index` (never element 0); the others keep their indices.
    void Remove(int index);
    // Removes every element above `index`.
    void RemoveAbove(int index);

private:
    SocketFactory& factory_;
    SocketEvents* events_;
    std::vector<std::unique_ptr<Socket>> items_;
};

// The machine's primary non-loopback IPv4 address, "127.0.0.1" when there is none.
std::string PrimaryLocalIPv4();
// True when `address` is one of this machine's own addresses (loopback included).
bool IsOwnAddress(const std::string& address);
// The address text a client is known by: an IPv4-mapped IPv6 address ("::ffff:1.2.3.4")
// in its dotted IPv4 form, anything else unchanged.
std::string ClientAddressText(std::string_view address);

} // namespace vp::platform
