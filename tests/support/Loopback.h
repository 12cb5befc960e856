// Loopback helpers for engine tests: origins started by the test, raw clients, a view
// that records what the engine shows and waiting on the event loop; the temp folders of
// TempFolder.h come with them.
#pragma once

#include "engine/EngineView.h"
#include "tests/support/TempFolder.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vp::test {

// Pumps the event loop until `done()` holds or `timeoutMs` passed; returns done().
bool RunUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Pumps the event loop for `ms` milliseconds.
void RunFor(int ms);

// A port that was free a moment ago on 127.0.0.1.
int FreePort();

// The engine loops of the tests: VP_TEST_ENGINE_THREADS, 1 when it is unset or not a number.
int TestEngineThreads();
// For a test that starts the window, which runs its default loops, one per core it may run
// on: with VP_TEST_ENGINE_THREADS set (not empty), the calling thread may run on that many
// cores from now on, as under taskset; otherwise nothing changes.
void RunOnTestEngineThreadsCores();

// Resident memory of this process in KiB.
std::int64_t ResidentKiB();
// False under AddressSanitizer or ThreadSanitizer, whose quarantine of freed memory or shadow
// of every byte touched counts as resident: a figure of resident memory then measures them.
bool ResidentMemoryIsOurs();

// A request as an origin received it.
struct ReceivedRequest {
    std::string header; // request line and header lines, each with CR LF, and the empty line
    std::string body;
    int connection = 0;   // which of the origin's connections brought it, from 1
    int onConnection = 0; // the how-manieth request on that connection, from 1
    std::string RequestLine() const { return header.substr(0, header.find("\r\n")); }
};

// An origin server on 127.0.0.1 that answers each request with what `respond` returns
// (raw bytes). It reads request bodies by Content-Length or chunked coding.
class TestOrigin {
public:
    using Responder = std::function<std::string(const ReceivedRequest&)>;
    explicit TestOrigin(Responder respond, const std::string& address = "127.0.0.1");
    ~TestOrigin();
    int Port() const { return port_; }
    std::string Authority() const; // "127.0.0.1:port"

    // Close the connection after each answer (HTTP/1.0 style).
    bool closeAfterAnswer = false;
    // Answer a request with "100 Continue" before reading its body when it asks for it.
    bool honourExpect = true;
    // Close a connection that has gone this long without a request after an answer (0: never).
    int closeIdleAfterMs = 0;
    // Asked before each answer: end the connection instead, with a close or a reset.
    enum class Hangup { No, Close, Reset };
    std::function<Hangup(const ReceivedRequest&)> hangup;
    // Asked before each answer: how many milliseconds it waits before it goes out (0: none).
    // The answers of one connection still go out in the order of its requests, and one that
    // waited leaves its connection open whatever closeAfterAnswer and closeIdleAfterMs say.
    std::function<int(const ReceivedRequest&)> answerDelayMs;

    std::vector<ReceivedRequest> requests;
    int connections = 0;
    int endedByPeer = 0;               // connections the other side ended
    std::vector<int> endedConnections; // their numbers (ReceivedRequest::connection), in that order

private:
    struct Conn;
    void OnData(Conn& c);
    Responder respond_;
    QTcpServer server_;
    int port_ = 0;
    std::vector<std::unique_ptr<Conn>> conns_;
};

// Builds a simple response.
std::string Response(const std::string& status, const std::string& body, const std::vector<std::string>& headers = {});

// What runs around every test client's traffic: before it connects or sends, and once it
// has read an answer or seen the close. The engine fixture hands its loops fresh copies of
// the settings before, and waits for what they showed to reach the view after.
struct ClientHooks {
    std::function<void()> beforeTraffic;
    std::function<void()> afterAnswer;
};
// Replaces the hooks; empty ones do nothing.
void SetClientHooks(ClientHooks hooks);

// A raw client of the proxy.
class TestClient {
public:
    explicit TestClient(int port, const std::string& bindAddress = "");
    ~TestClient();
    bool WaitConnected(int timeoutMs = 3000);
    void Send(const std::string& bytes);
    // Waits for a whole response (framed by Content-Length, chunked, or the close) to a
    // request of `method`; returns its bytes and removes them from the received data.
    // Empty when none arrived in time.
    std::string ReadResponse(const std::string& method = "GET", int timeoutMs = 5000);
    // Waits until the proxy closes the connection.
    bool WaitClosed(int timeoutMs = 5000);
    bool Closed() const;
    std::string& Received() { return received_; }
    QTcpSocket& Socket() { return socket_; }

private:
    QTcpSocket socket_;
    std::string received_;
    bool closed_ = false;
};

// The body of a response (after the empty line), chunked coding removed.
std::string BodyOf(const std::string& response);
std::string StatusLineOf(const std::string& response);
std::string HeaderOf(const std::string& response); // up to and including the empty line
// Whether a header block has a line named `name`, in any letter case.
bool HasField(const std::string& header, const std::string& name);

// Records everything the engine shows.
class RecordingView : public EngineView {
public:
    void WriteLog(const std::string& line) override { log.push_back(line); }
    void ShowRequestHeader(const std::string& text) override { requestHeaders.push_back(text); }
    void SendResponseHeader(const std::string& text) override { responseHeaders.push_back(text); }
    void ShowResource(const std::string& text) override { resources.push_back(text); }
    void ShowCacheStatus(const std::string& text) override { statuses.push_back(text); }
    void CountersChanged(const Counters& c) override { counters = c; }
    void EngineStateChanged(bool on) override { started = on; }
    void RequestFinished(Transaction&& t) override
    {
        if (keepFinished)
            finished.push_back(std::move(t));
    }
    bool Logged(const std::string& line) const;

    std::vector<std::string> log, requestHeaders, responseHeaders, resources, statuses;
    bool keepFinished = false;         // off for tests of many requests, whose records would fill memory
    std::vector<Transaction> finished; // the records of answered requests, oldest first
    Counters counters;
    bool started = false;
};

// A body of `size` bytes that is easy to check: a repeating pattern with the offset in it.
std::string PatternBody(std::size_t size);

} // namespace vp::test
