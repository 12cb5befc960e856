/*
 * Plays both ends of HTTP traffic over loopback sockets for tests. The sockets and timers work
 * through Qt signals, so a test lets them progress by waiting in RunUntil or RunFor. TestOrigin
 * gathers the bytes of a connection in OnData, cuts whole requests off the front, records them and
 * answers through its responder, at once or from a timed queue. TestClient gathers what comes
 * back, and ReadResponse cuts off one answer at a time. Both sides find the end of a chunked body
 * with ChunkedEnd.
 */
#include "tests/support/Loopback.h"

#include "platform/EventLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sched.h>
#include <sys/socket.h>

namespace vp::test {

// Sanitizers keep memory of their own, which would distort a measure of resident size. GCC
// announces them with macros, Clang through __has_feature; that test sits in a nested #if because
// a compiler without it could not parse the call in the same condition.
bool ResidentMemoryIsOurs()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#endif
#endif
    return true;
}

int TestEngineThreads()
{
    const char* text = std::getenv("VP_TEST_ENGINE_THREADS");
    const int loops = text ? std::atoi(text) : 1;
    return loops >= 1 ? loops : 1;
}

void RunOnTestEngineThreadsCores()
{
    const char* text = std::getenv("VP_TEST_ENGINE_THREADS");
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (!text || !*text || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    cpu_set_t first;
    CPU_ZERO(&first);
    // Takes the lowest CPUs that are already allowed: with 2 threads and CPUs 4 to 7 allowed, it
    // picks 4 and 5. If fewer are allowed than asked for, it takes them all.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < TestEngineThreads(); ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &first);
            ++taken;
        }
    ::sched_setaffinity(0, sizeof first, &first);
}

bool RunUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        // The condition is asked once more at the deadline, since the last wait may have made it
        // true. It can run many times, so it must bear being repeated.
        if (t.elapsed() > timeoutMs)
            return done();
        platform::WaitYield(10);
    }
    return true;
}

void RunFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        platform::WaitYield(10);
}

int FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0); // the engine listens on every address
    return probe.serverPort();
}

std::int64_t ResidentKiB()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6));
    return 0;
}

std::string Response(const std::string& status, const std::string& body, const std::vector<std::string>& headers)
{
    std::string r = "HTTP/1.1 " + status + "\r\n";
    for (const std::string& h : headers)
        r += h + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
}

std::string PatternBody(std::size_t size)
{
    std::string body;
    body.reserve(size + 16);
    // Each mark tells its own offset, so a shifted or missing piece shows where it broke. The
    // resize cuts the last mark to fit: 14 bytes give <0><3><6><9><1.
    while (body.size() < size)
        body += "<" + std::to_string(body.size()) + ">";
    body.resize(size);
    return body;
}

// ---------------------------------------------------------------- origin

struct TestOrigin::Conn {
    QTcpSocket* socket = nullptr;
    std::string in;
    // Set once 100 Continue went out for the request still arriving, so that later pieces of its
    // body do not send it again.
    bool continued = false;
    int number = 0;     // of the connection, from 1
    int requests = 0;   // taken on it
    QTimer idle;        // for closeIdleAfterMs
    // The origin sets this before it closes, so the disconnected handler counts only the ends that
    // came from the other side.
    bool ended = false; // by either side
    // Answers that wait for their time (answerDelayMs), oldest first, and the timer of the first.
    std::deque<std::pair<std::int64_t, std::string>> delayed;
    QTimer release;
};

namespace {

// The end of a chunked body that starts at `pos` of `in`, 0 while it is incomplete.
std::size_t ChunkedEnd(const std::string& in, std::size_t pos)
{
    // Takes one chunk per turn. For the body 5 CRLF hello CRLF 0 CRLF CRLF at pos 0, the first
    // size line ends at 1, the next chunk starts at 1 + 2 + 5 + 2 = 10, and the size 0 found there
    // leads to the end, 15.
    for (;;) {
        const std::size_t eol = in.find("\r\n", pos);
        if (eol == std::string::npos)
            return 0;
        const std::size_t size = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
        if (size == 0) {
            // Searching from the size line's own CRLF finds the blank line at once when there are
            // no trailers, and passes over them when there are.
            const std::size_t end = in.find("\r\n\r\n", eol);
            return end == std::string::npos ? 0 : end + 4;
        }
        pos = eol + 2 + size + 2;
        if (pos > in.size())
            return 0;
    }
}

// Length of a whole request at the start of `in` (header + body), or 0 when incomplete.
std::size_t RequestLength(const std::string& in, std::size_t headerEnd, bool& chunked)
{
    const std::string header = in.substr(0, headerEnd);
    std::string lower = header;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    chunked = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
    if (chunked) {
        return ChunkedEnd(in, headerEnd);
    }
    std::size_t length = 0;
    // The leading CRLF keeps the search from matching inside a longer field name. It counts in the
    // 17 characters skipped below, so that stoul starts at the value.
    const std::size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos)
        length = std::stoul(header.substr(cl + 17));
    return in.size() >= headerEnd + length ? headerEnd + length : 0;
}

std::string Dechunk(const std::string& body)
{
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t eol = body.find("\r\n", pos);
        if (eol == std::string::npos)
            return out;
        const std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
        if (size == 0)
            return out;
        out += body.substr(eol + 2, size);
        pos = eol + 2 + size + 2;
    }
}

} // namespace

TestOrigin::TestOrigin(Responder respond, const std::string& address) : respond_(std::move(respond))
{
    server_.listen(QHostAddress(QString::fromStdString(address)), 0);
    port_ = server_.serverPort();
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            auto c = std::make_unique<Conn>();
            c->socket = s;
            c->number = ++connections;
            // The handlers keep this pointer. It stays valid while conns_ grows, because moving
            // the unique_ptr does not move the Conn it owns.
            Conn* raw = c.get();
            conns_.push_back(std::move(c));
            QObject::connect(s, &QIODevice::readyRead, s, [this, raw] { OnData(*raw); });
            QObject::connect(s, &QAbstractSocket::disconnected, s, [this, raw] {
                if (!raw->ended) {
                    ++endedByPeer;
                    endedConnections.push_back(raw->number);
                }
                raw->ended = true;
            });
            raw->release.setSingleShot(true);
            QObject::connect(&raw->release, &QTimer::timeout, s, [raw] {
                // Each answer whose time has come, in order; the next one waits for its own.
                while (!raw->delayed.empty() && raw->delayed.front().first <= platform::MonotonicMs()) {
                    const std::string& answer = raw->delayed.front().second;
                    raw->socket->write(answer.data(), static_cast<qint64>(answer.size()));
                    raw->delayed.pop_front();
                }
                if (!raw->delayed.empty())
                    raw->release.start(static_cast<int>(
                        std::max<std::int64_t>(0, raw->delayed.front().first - platform::MonotonicMs())));
            });
            raw->idle.setSingleShot(true);
            QObject::connect(&raw->idle, &QTimer::timeout, s, [raw] {
                raw->ended = true;
                raw->socket->disconnectFromHost();
            });
        }
    });
}

TestOrigin::~TestOrigin()
{
    for (auto& c : conns_)
        c->socket->abort();
}

std::string TestOrigin::Authority() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

void TestOrigin::OnData(Conn& c)
{
    const QByteArray data = c.socket->readAll();
    c.in.append(data.constData(), static_cast<std::size_t>(data.size()));
    for (;;) {
        // One read can bring part of a request, a whole one or several, so the loop goes on until
        // what is left in c.in is incomplete.
        const std::size_t headerEnd = c.in.find("\r\n\r\n");
        if (headerEnd == std::string::npos)
            return;
        std::string lowerHeader = c.in.substr(0, headerEnd + 4);
        for (char& ch : lowerHeader)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (honourExpect && !c.continued && lowerHeader.find("\r\nexpect: 100-continue") != std::string::npos) {
            c.continued = true;
            c.socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        bool chunked = false;
        const std::size_t total = RequestLength(c.in, headerEnd + 4, chunked);
        if (total == 0)
            return;
        ReceivedRequest r;
        r.header = c.in.substr(0, headerEnd + 4);
        r.body = c.in.substr(headerEnd + 4, total - headerEnd - 4);
        if (chunked)
            r.body = Dechunk(r.body);
        r.connection = c.number;
        r.onConnection = ++c.requests;
        c.in.erase(0, total);
        c.continued = false;
        // The connection is in use again; a timer left from the last answer could otherwise close
        // it before this one is sent.
        c.idle.stop();
        requests.push_back(r);
        if (const Hangup end = hangup ? hangup(r) : Hangup::No; end != Hangup::No) {
            c.ended = true;
            if (end == Hangup::Reset) {
                const linger reset{1, 0}; // closing then sends a reset, not an orderly end
                ::setsockopt(static_cast<int>(c.socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                             sizeof reset);
                c.socket->abort();
            } else
                c.socket->disconnectFromHost();
            return;
        }
        const std::string answer = respond_(r);
        const int delay = answerDelayMs ? answerDelayMs(r) : 0;
        // Answers must leave in the order of their requests, so one without delay still queues
        // behind a waiting one: with delays of 50 ms and then 0, both go out after about 50 ms.
        if (delay > 0 || !c.delayed.empty()) {
            c.delayed.emplace_back(platform::MonotonicMs() + delay, answer);
            // A running timer is already set for the oldest answer and must not be moved by a
            // newer one.
            if (!c.release.isActive())
                c.release.start(delay);
            continue;
        }
        c.socket->write(answer.data(), static_cast<qint64>(answer.size()));
        // The disconnect first sends what is still buffered, so the answer is not cut off;
        // requests left in c.in get none.
        if (closeAfterAnswer) {
            c.ended = true;
            c.socket->disconnectFromHost();
            return;
        }
        if (closeIdleAfterMs > 0)
            c.idle.start(closeIdleAfterMs);
    }
}

// ---------------------------------------------------------------- client

namespace {

// One set serves all TestClients of the process. A hook may be empty, which Run checks because
// calling an empty std::function throws.
ClientHooks clientHooks;

void Run(const std::function<void()>& hook)
{
    if (hook)
        hook();
}

} // namespace

void SetClientHooks(ClientHooks hooks)
{
    clientHooks = std::move(hooks);
}

TestClient::TestClient(int port, const std::string& bindAddress)
{
    Run(clientHooks.beforeTraffic);
    // Binding picks the source address and must come before connecting.
    if (!bindAddress.empty())
        socket_.bind(QHostAddress(QString::fromStdString(bindAddress)), 0);
    QObject::connect(&socket_, &QIODevice::readyRead, &socket_, [this] {
        const QByteArray data = socket_.readAll();
        received_.append(data.constData(), static_cast<std::size_t>(data.size()));
    });
    QObject::connect(&socket_, &QAbstractSocket::disconnected, &socket_, [this] { closed_ = true; });
    QObject::connect(&socket_, &QAbstractSocket::errorOccurred, &socket_, [this](QAbstractSocket::SocketError) {
        // A failed connection attempt raises an error without a disconnected signal, so it is
        // marked closed here; an error on a live connection is not.
        if (socket_.state() != QAbstractSocket::ConnectedState)
            closed_ = true;
    });
    socket_.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
}

TestClient::~TestClient()
{
    socket_.abort();
}

bool TestClient::WaitConnected(int timeoutMs)
{
    return RunUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState; }, timeoutMs);
}

void TestClient::Send(const std::string& bytes)
{
    Run(clientHooks.beforeTraffic);
    socket_.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

bool TestClient::Closed() const
{
    return closed_;
}

bool TestClient::WaitClosed(int timeoutMs)
{
    const bool closed = RunUntil([this] { return closed_; }, timeoutMs);
    Run(clientHooks.afterAnswer);
    return closed;
}

namespace {

// Length of a whole response at the start of `in`, 0 when incomplete.
std::size_t ResponseLength(const std::string& in, const std::string& method, bool closed)
{
    const std::size_t headerEnd = in.find("\r\n\r\n");
    if (headerEnd == std::string::npos)
        return 0;
    const std::size_t bodyStart = headerEnd + 4;
    std::string lower = in.substr(0, bodyStart);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const int status = std::atoi(in.c_str() + in.find(' ') + 1);
    // These answers have no body even when a Content-Length is present, so waiting for one would
    // last until the timeout.
    if ((status >= 100 && status < 200) || status == 204 || status == 304 || method == "HEAD")
        return bodyStart;
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        return ChunkedEnd(in, bodyStart);
    }
    const std::size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
        const std::size_t length = std::stoul(lower.substr(cl + 17));
        return in.size() >= bodyStart + length ? bodyStart + length : 0;
    }
    // Without a length the body runs until the connection closes, so it is complete only then.
    return closed ? in.size() : 0;
}

} // namespace

std::string TestClient::ReadResponse(const std::string& method, int timeoutMs)
{
    std::size_t length = 0;
    RunUntil(
        [&] {
            length = ResponseLength(received_, method, closed_);
            // Interim answers are part of the bytes but not what the caller waits for.
            while (length > 0 && received_.rfind("HTTP/1.1 1", 0) == 0 && received_.compare(9, 3, "101") != 0) {
                // An interim answer ends at its blank line: HTTP/1.1 100 Continue with its two
                // CRLFs takes 25 bytes. A 101 is not dropped, as it is the final answer to an
                // upgrade.
                const std::size_t interim = received_.find("\r\n\r\n") + 4;
                received_.erase(0, interim);
                length = ResponseLength(received_, method, closed_);
            }
            return length > 0;
        },
        timeoutMs);
    // After a timeout length is 0: the caller gets an empty string and the partial answer stays
    // for the next call. Bytes of a following answer stay as well.
    std::string r = received_.substr(0, length);
    received_.erase(0, length);
    Run(clientHooks.afterAnswer);
    return r;
}

std::string HeaderOf(const std::string& response)
{
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? response : response.substr(0, end + 4);
}

bool HasField(const std::string& header, const std::string& name)
{
    std::string lower = header;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // With a CRLF before and a colon after, Age does not match inside Max-Age, and the first line
    // is not taken for a field.
    std::string field = "\r\n" + name + ":";
    for (char& c : field)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(field) != std::string::npos;
}

std::string StatusLineOf(const std::string& response)
{
    return response.substr(0, response.find("\r\n"));
}

std::string BodyOf(const std::string& response)
{
    const std::size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos)
        return {};
    std::string body = response.substr(end + 4);
    std::string lower = response.substr(0, end);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("\r\ntransfer-encoding: chunked") != std::string::npos ? Dechunk(body) : body;
}

bool RecordingView::Logged(const std::string& line) const
{
    // Compares whole lines, so a part of a logged line does not count.
    for (const std::string& l : log)
        if (l == line)
            return true;
    return false;
}

} // namespace vp::test
