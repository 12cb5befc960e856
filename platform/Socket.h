// The socket component: TCP socket objects with a slot index, living in families that
// grow. Bytes cross this interface as std::string, one character per byte; Qt stays
// inside platform/.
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

class Socket {
public:
    Socket(int index, SocketEvents* events);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Index() const { return index_; }
    int State() const;

    int LocalPort() const;
    void SetLocalPort(int port);
    // Local address to listen on; empty means every address.
    void SetLocalAddress(const std::string& address);

    // Starts listening on LocalPort(), on every address of both families when no local address
    // is set; false (and LastError()) when that fails.
    bool Listen();
    std::string LastError() const;

    // Takes over the connection of a pending connection request of `listener`.
    bool Accept(Socket& listener, int requestId);

    // Decides, once a name is resolved, whether its address may be connected to.
    using AddressCheck = std::function<bool(const std::string& address)>;
    static constexpr int RefusedAddressError = 1000; // the OnError number when the check refused

    // Resolves (in the background) and connects; the outcome arrives as OnConnect or OnError.
    // With a check, nothing is connected to an address it refuses. Leaves an attempt that is
    // still resolving or connecting alone.
    void Connect(const std::string& host, int port, AddressCheck check = {});

    // moreFollows: the caller sends more at once (SendFile, say), so the kernel may hold these
    // octets back to go out in the same segments as what follows (MSG_MORE), not alone.
    void SendData(std::string_view data, bool moreFollows = false);
    // Sends `length` octets of the open file `fd` from `offset` on, after what is queued,
    // straight from the file to the connection. The socket takes the descriptor over and
    // closes it once they are out or the connection ends. Progress and completion are told as
    // for SendData; a file that turns out shorter ends the connection.
    void SendFile(int fd, std::int64_t offset, std::int64_t length);
    // Every byte received so far.
    std::string GetData();
    std::int64_t BytesAvailable() const;
    std::int64_t BytesToWrite() const;
    // Whether the connection last reported closed was ended by a reset from the peer rather
    // than an orderly close; told until the object is closed or connected again.
    bool EndedByReset() const;
    // Bounds the bytes taken from the kernel and held unread (0: no bound).
    void SetReadBufferSize(std::int64_t bytes);
    // About how many bytes SendData would hand to the kernel at once now; 0 while bytes of
    // ours wait in the queue (the kernel's buffer is full then) or without a connection.
    std::int64_t SendRoom() const;
    // A budgeted socket takes nothing from the kernel while the sockets together hold the
    // budget of SetHeldBytesBudget, and reads on once they hold well below it again, or once
    // SetPastBudgetRoom lets it.
    void SetBudgeted(bool on);
    // What a budgeted socket may still read while the budget is used up: bytes its peer hands
    // on at once, which the budget never sees. 0: it waits.
    void SetPastBudgetRoom(std::int64_t bytes);
    // What all sockets hold in memory now: bytes received and not yet taken by GetData, and
    // bytes queued and not yet sent (files excluded).
    static std::int64_t HeldBytes();
    // The budget of what all sockets hold, past which budgeted sockets stop reading (0: none).
    static void SetHeldBytesBudget(std::int64_t bytes);

    // Moves the open connection of this object to `to`, which closes what it had first: the
    // same descriptor, peer and state, now reporting to `to`'s events. Only between messages:
    // false (and nothing moved) unless this object is connected with nothing queued to send,
    // nothing received left untaken and no failure pending. This object is closed after it.
    bool MoveConnectionTo(Socket& to);

    // Ends the connection. Bytes still queued are written out in the background; the
    // object is closed at once and can carry a new connection.
    void Close();

    std::string RemoteHostIP() const;
    int RemotePort() const;
    // The peer's name: the address text unless a reverse lookup has answered.
    std::string RemoteHost() const;
    std::string LocalIP() const;
    static std::string LocalHostName();
    // Negative when there is no connection.
    std::intptr_t SocketHandle() const;

private:
    struct Impl;
    int index_;
    SocketEvents* events_;
    std::unique_ptr<Impl> impl_;
};

// An indexed family of sockets that grows at run time; element 0 exists from the start.
class SocketFamily {
public:
    explicit SocketFamily(SocketEvents* events);
    Socket& operator()(int index) { return *items_.at(static_cast<std::size_t>(index)); }
    const Socket& operator()(int index) const { return *items_.at(static_cast<std::size_t>(index)); }
    int Count() const { return static_cast<int>(items_.size()); }
    // Adds the element with the next free index and returns it.
    Socket& Add();
    // Removes every element above `index`.
    void RemoveAbove(int index);

private:
    SocketEvents* events_;
    std::vector<std::unique_ptr<Socket>> items_;
};

// The machine's primary non-loopback IPv4 address, "127.0.0.1" when there is none.
std::string PrimaryLocalIPv4();
// True when `address` is one of this machine's own addresses (loopback included).
bool IsOwnAddress(const std::string& address);

} // namespace vp::platform
