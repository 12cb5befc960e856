// A HEAD request on a socket of its own, outside the connection slots: the exchange under
// the configuration dialog's "Test" of the upstream proxy and under the cache window's
// "Revalidate now". It connects, sends, reads the response header with an OriginExchange, as a
// forwarded request's answer is read (interim answers passed over), and ends, within a time
// limit, and reports once, on a later pass of the event loop (so the owner may delete it
// from its report).
#pragma once

#include "engine/OriginExchange.h"
#include "http/HeaderFields.h"
#include "platform/EventLoop.h"
#include "platform/Socket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vp {

struct HeadOutcome {
    bool answered = false;  // a whole response header arrived
    std::string header;     // that header, through its empty line
    std::string statusLine; // its first line
    std::string error;      // in words, when nothing usable arrived
    std::int64_t elapsedMs = 0;
    HeaderFields fields; // the header read once, when it came whole
};

class HeadExchange : private platform::SocketEvents, private OriginExchange::Owner {
public:
    using Done = std::function<void(const HeadOutcome&)>;

    HeadExchange();
    ~HeadExchange() override;
    HeadExchange(const HeadExchange&) = delete;
    HeadExchange& operator=(const HeadExchange&) = delete;

    // Connects to host:port (`peerName` names it in the error texts, e.g. "the upstream
    // proxy 10.0.0.1:3128"), sends `request`, and reports the answer's header or what went
    // wrong. A running exchange is abandoned first (its report never comes).
    void Start(const std::string& host, int port, std::string peerName, std::string request, std::int64_t timeoutMs,
               Done done);
    // From Start until its report has been made (or it was cancelled).
    bool Running() const { return static_cast<bool>(done_); }
    // Abandons a running exchange without a report.
    void Cancel();

private:
    void OnConnectionRequest(platform::Socket&, int) override {}
    void OnConnect(platform::Socket& socket) override;
    void OnDataArrival(platform::Socket& socket, std::int64_t bytesAvailable) override;
    void OnSendProgress(platform::Socket&) override {}
    void OnSendComplete(platform::Socket&) override {}
    void OnClose(platform::Socket& socket) override;
    void OnError(platform::Socket& socket, int number, const std::string& description) override;
    // What the exchange reads of the answer: its final header ends the exchange.
    void OriginInterim() override {}
    void OriginHead(std::string rest) override;
    void OriginFault(const std::string& reason) override;
    void OriginBody(std::string, std::string, bool) override {}
    void OriginBodyBroken() override {}
    void TimeUp();
    bool Listening() const { return Running() && !finished_; }
    void Finish(HeadOutcome outcome);

    std::unique_ptr<platform::SocketFactory> sockets_; // of its own: it runs outside any engine
    std::unique_ptr<platform::Socket> socket_;
    platform::SlotTimer deadline_;
    std::string peerName_;
    std::string request_;
    OriginExchange exchange_;
    std::string start_;     // the first five bytes of the answer
    bool received_ = false; // a byte of an answer came
    std::int64_t timeoutMs_ = 0;
    std::int64_t startedMs_ = 0;
    bool connected_ = false;
    bool finished_ = false; // the outcome is known; its report is on its way
    Done done_;
    std::shared_ptr<int> alive_; // replaced on every start: a report of an abandoned run finds it gone
};

} // namespace vp
