// Sockets without a kernel, for unit tests of what runs on sockets: a listener that the test
// dials, origins that the test serves, each connection two byte strings in memory. Events
// come on later passes of the event loop, never inside the call that caused them, as the
// kernel's sockets report them. A test scripts the far end of every connection exactly:
// so many bytes, then a close or a reset.
#pragma once

#include "platform/Socket.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vp::platform {

class MemorySocket;

// The test's end of one in-memory connection.
class MemoryPeer {
public:
    // Bytes to the socket's side, which is told of them as data arriving.
    void Send(std::string_view bytes);
    // Ends the connection in order (the socket's side sees its close after what was sent)...
    void Close();
    // ...or with a reset (the socket's side sees a close ended by reset).
    void Reset();

    // What the socket's side has sent, and taking it.
    const std::string& Received() const { return received_; }
    std::string Take();
    // The socket's side closed the connection (or never accepted it).
    bool Closed() const { return closedBySocket_; }
    // The address and port this end has on the socket's side.
    const std::string& Address() const { return address_; }
    int Port() const { return port_; }

private:
    friend class MemorySocket;
    friend class MemorySockets;
    MemoryPeer(std::string address, int port) : address_(std::move(address)), port_(port) {}

    MemorySocket* socket_ = nullptr; // the socket's side, while it holds the connection
    std::string early_;              // sent before the socket's side took the connection
    std::string received_;
    std::string address_;
    int port_ = 0;
    bool ended_ = false; // closed or reset by this end
    bool resetEnd_ = false;
    bool closedBySocket_ = false;
};

class MemorySockets final : public SocketFactory {
public:
    MemorySockets() = default;
    ~MemorySockets() override;
    MemorySockets(const MemorySockets&) = delete;
    MemorySockets& operator=(const MemorySockets&) = delete;

    std::unique_ptr<Socket> Make(int index, SocketEvents* events) override;
    // Bytes received and not yet taken, and bytes waiting for a connection to be made.
    std::int64_t HeldBytes() const override;
    // No budget applies: these sockets take at once whatever their peer sends.
    void SetHeldBytesBudget(std::int64_t) override {}

    // A client from `address` connects to the socket listening on `port`: its end, or null
    // when nothing listens there. The listener hears of it on a later pass.
    std::shared_ptr<MemoryPeer> Dial(int port, const std::string& address = "127.0.0.1");

    // From now on connections to host:port are accepted (and refused before); every name
    // resolves to `address`.
    void Serve(const std::string& host, int port, const std::string& address = "127.0.0.1");
    // The connections made to host:port so far, the first made first.
    const std::vector<std::shared_ptr<MemoryPeer>>& Connections(const std::string& host, int port);

private:
    friend class MemorySocket;
    struct Served {
        std::string address;
        std::vector<std::shared_ptr<MemoryPeer>> connections;
    };
    static std::string Key(const std::string& host, int port);

    std::set<MemorySocket*> sockets_;
    std::map<int, MemorySocket*> listeners_; // by port
    std::map<std::string, Served> served_;   // by "host:port"
    int nextPort_ = 40000;                   // ports handed to dialling clients and listeners on port 0
};

} // namespace vp::platform
