// A bounded load test of a running proxy: many keep-alive clients fetch cacheable and
// uncacheable resources of 1 KiB to 1 MiB from three loopback origins through it, some
// clients give up in the middle of a body, and every body is checked against what its
// origin sent. Each origin has a thread of its own and the clients are shared out over
// --threads more, so that a proxy on several cores is not held back by its load. Prints one
// summary, with the load's own CPU time, and exits non-zero on any wrong body or error.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

// Both sides share this: the origin sends body, and a client compares what it received with the
// same object.
struct Resource {
    std::string path;
    std::string body;
    bool cacheable = false;
};

// An FNV-1a style loop, xor first and multiply second, with the product wrapping modulo 2^64. The
// cast keeps bytes above 127 from being sign-extended into the upper bits. It only has to give a
// stable tag for a body, as Answer uses it for the ETag.
std::uint64_t Fnv(const char* data, std::size_t n)
{
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    return h;
}

// An origin that serves its resources, keep-alive, by path.
class Origin {
public:
    // Must run on the thread that is to serve, because server_ and its sockets belong to the
    // thread that creates them; main() does this through LoadThread::Run.
    Origin(const char* address, int index)
    {
        // The seed depends on the index alone, so an origin has the same bodies in every run, and
        // the three origins use different seeds.
        std::mt19937_64 rng(static_cast<unsigned>(index) * 7919u + 17u);
        const std::size_t sizes[] = {1024, 4096, 16384, 65536, 262144, 1048576};
        for (int id = 0; id < 24; ++id) {
            Resource r;
            // Ids 0, 3, 6 up to 21 are uncacheable, 8 of the 24. As the sizes repeat every 6 ids,
            // the kind goes with the size: the 1 KiB and 64 KiB bodies are uncacheable, the other
            // four sizes cacheable.
            r.cacheable = id % 3 != 0;
            // Adding the id gives each resource of an origin its own length, so bodies mixed up by
            // the proxy already differ in size: id 1 has 4097 bytes, id 7 has 4103.
            const std::size_t size =
                sizes[static_cast<std::size_t>(id) % std::size(sizes)] + static_cast<std::size_t>(id);
            r.body.resize(size);
            for (char& c : r.body)
                c = static_cast<char>(rng());
            r.path = "/o" + std::to_string(index) + "/" + (r.cacheable ? "c" : "u") + std::to_string(id) + ".bin";
            // The list is complete before the server listens and must not change afterwards:
            // clients on other threads keep pointers into it and read the bodies without a lock.
            resources.push_back(std::move(r));
        }
        // Port 0 lets the system choose a free port, so the authority can only be put together
        // after listen.
        server_.listen(QHostAddress(QString::fromLatin1(address)), 0);
        authority = std::string(address) + ":" + std::to_string(server_.serverPort());
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            // One newConnection signal may stand for several waiting connections, hence the loop.
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                auto buffer = std::make_shared<std::string>();
                QObject::connect(s, &QIODevice::readyRead, s, [this, s, buffer] {
                    const QByteArray data = s->readAll();
                    buffer->append(data.constData(), static_cast<std::size_t>(data.size()));
                    std::size_t end;
                    // A read may bring part of a request or several at once. Each complete header
                    // is answered in order, and an unfinished rest stays in the buffer for the
                    // next read. Request bodies are not expected; their bytes would be taken for
                    // the next header.
                    while ((end = buffer->find("\r\n\r\n")) != std::string::npos) {
                        const std::string header = buffer->substr(0, end);
                        buffer->erase(0, end + 4);
                        Answer(s, header);
                    }
                });
                // Deleted later and not at once, because the socket is still emitting this signal.
                QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }

    void Answer(QTcpSocket* s, const std::string& header)
    {
        const bool head = header.rfind("HEAD ", 0) == 0;
        const std::size_t a = header.find(' ') + 1;
        // For "GET /o1/c7.bin HTTP/1.1" a is 4 and the path is the text up to the next space. The
        // comparison needs this path-only form; a full URL would end in the 404 below.
        const std::string path = header.substr(a, header.find(' ', a) - a);
        for (const Resource& r : resources) {
            if (path != r.path)
                continue;
            // The quotes belong to the tag as it appears in HTTP, so the same string serves for
            // the header sent and for the comparison with If-None-Match.
            const std::string etag = "\"" + std::to_string(Fnv(r.body.data(), r.body.size())) + "\"";
            // As real origins do, a conditional GET naming the current tag is answered 304
            // without a body (RFC 9110 section 13.1.2).
            const bool notModified = r.cacheable && header.find("\r\nIf-None-Match: " + etag) != std::string::npos;
            std::string h = notModified
                                ? "HTTP/1.1 304 Not Modified\r\n"
                                : "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                      std::to_string(r.body.size()) + "\r\n";
            // Sent with a 304 as well, so that a validated copy gets its lifetime and tag renewed.
            h += r.cacheable ? "Cache-Control: max-age=3600\r\nETag: " + etag + "\r\n" : "Cache-Control: no-store\r\n";
            h += "\r\n";
            s->write(h.data(), static_cast<qint64>(h.size()));
            // An answer to HEAD keeps the Content-Length of the full body but must not carry the
            // body, or its bytes would be read as the start of the next answer.
            if (!head && !notModified)
                s->write(r.body.data(), static_cast<qint64>(r.body.size()));
            return;
        }
        // The explicit zero length marks the end of the answer, so the connection can go on being
        // used.
        s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }

    std::vector<Resource> resources;
    std::string authority;

private:
    QTcpServer server_;
};

// Added to by the clients of every thread.
struct Totals {
    // Atomic because client threads add to them at the same time without a lock.
    std::atomic<long> requests = 0, ok = 0, wrong = 0, errors = 0, earlyCloses = 0;
    std::atomic<long long> bytes = 0;
};

// One keep-alive client: request, check, repeat; sometimes leaves in the middle of a body.
// It lives on the thread that made it, and its calls for later go to an object of its own,
// so that none is left pending once it is gone.
class Client {
public:
    // Keeps references to the origins, the totals and the running flag, which must outlive the
    // client. The seed fixes its sequence of random numbers. Connecting begins right here, but the
    // answers are handled only once the thread returns to its event loop.
    Client(int proxyPort, const std::vector<Origin*>& origins, Totals& totals, unsigned seed,
           const std::atomic<bool>& running)
        : port_(proxyPort), origins_(origins), totals_(totals), rng_(seed), running_(running)
    {
        Connect();
    }

private:
    void Connect()
    {
        // Replacing the socket destroys the previous one, so this must not run inside one of that
        // socket's signals. The handlers therefore go through a zero timer to get here. The input
        // is cleared because leftover bytes belong to the old connection.
        socket_ = std::make_unique<QTcpSocket>();
        in_.clear();
        QObject::connect(socket_.get(), &QAbstractSocket::connected, socket_.get(), [this] { Next(); });
        QObject::connect(socket_.get(), &QIODevice::readyRead, socket_.get(), [this] { OnData(); });
        QObject::connect(socket_.get(), &QAbstractSocket::disconnected, socket_.get(), [this] { OnClosed(); });
        QObject::connect(
            socket_.get(), &QAbstractSocket::errorOccurred, socket_.get(), [this](QAbstractSocket::SocketError e) {
                // A close by the other side also raises disconnected, which is handled there. A
                // connection that was never established raises only this error, so OnClosed has to
                // be called from here for the client to try again.
                if (e != QAbstractSocket::RemoteHostClosedError && socket_->state() != QAbstractSocket::ConnectedState)
                    OnClosed();
            });
        socket_->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port_));
    }

    void Next()
    {
        // The end of the run is noticed between requests, so an answer under way can still finish.
        // With running_ and waiting_ both false, OnClosed then neither counts an error nor
        // reconnects.
        if (!running_) {
            socket_->disconnectFromHost();
            return;
        }
        Origin* o = origins_[rng_() % origins_.size()];
        current_ = &o->resources[rng_() % o->resources.size()];
        // Picks about one request in 50, and only for bodies above 65536 bytes. The id added to
        // the size lets the 64 KiB resources qualify too, such as 65539 bytes for id 3.
        leaveEarly_ = rng_() % 50 == 0 && current_->body.size() > 65536;
        // The request line carries the full URL, the form a client uses towards a proxy.
        const std::string request =
            "GET http://" + o->authority + current_->path + " HTTP/1.1\r\nHost: " + o->authority + "\r\n\r\n";
        waiting_ = true;
        ++totals_.requests;
        socket_->write(request.data(), static_cast<qint64>(request.size()));
    }

    // Called for each piece of an answer. Nothing is removed from in_ until header and body are
    // complete, so the header is simply searched again every time.
    void OnData()
    {
        const QByteArray data = socket_->readAll();
        in_.append(data.constData(), static_cast<std::size_t>(data.size()));
        if (!waiting_)
            return;
        const std::size_t end = in_.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        // The search covers the whole buffer, so a match behind the header's end lies in the body
        // and does not count. The spelling must match exactly, and an answer without a length,
        // such as a chunked one, is an error for this client.
        const std::size_t cl = in_.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) {
            Fail();
            return;
        }
        // 16 is the length of "Content-Length: ", and stoul stops at the line end. With the header
        // ending at 200 and a length of 1025, the total is 200 + 4 + 1025 = 1229 bytes.
        const std::size_t length = std::stoul(in_.substr(cl + 16));
        const std::size_t total = end + 4 + length;
        // Leaves only if more than 1000 body bytes are in but the body is incomplete. If the rest
        // arrived in the same read, the answer is checked like the others, so there can be fewer
        // early closes than requests picked for one.
        if (leaveEarly_ && in_.size() > end + 4 + 1000 && in_.size() < total) {
            ++totals_.earlyCloses;
            // Cleared before abort, which can raise disconnected at once; OnClosed would otherwise
            // count this deliberate close as an error.
            waiting_ = false;
            socket_->abort();
            QTimer::singleShot(0, &self_, [this] { Connect(); });
            return;
        }
        if (in_.size() < total)
            return;
        waiting_ = false;
        const bool statusOk = in_.rfind("HTTP/1.1 200", 0) == 0;
        // Status, length and content must all match. A mismatch is counted and printed, but the
        // connection stays in use, because the answer's end was still found by its length.
        if (!statusOk || length != current_->body.size() || in_.compare(end + 4, length, current_->body) != 0) {
            ++totals_.wrong;
            std::fprintf(stderr, "wrong answer for %s: %s\n", current_->path.c_str(),
                         in_.substr(0, in_.find("\r\n")).c_str());
        } else {
            ++totals_.ok;
            totals_.bytes += static_cast<long long>(length);
        }
        // Removes just this answer, so bytes that follow it would stay for the next one.
        in_.erase(0, total);
        Next();
    }

    void Fail()
    {
        ++totals_.errors;
        // Cleared before abort for the same reason as in OnData: the failure has been counted here
        // and must not be counted again by OnClosed.
        waiting_ = false;
        socket_->abort();
        QTimer::singleShot(0, &self_, [this] { Connect(); });
    }

    void OnClosed()
    {
        // Both disconnected and errorOccurred lead here, so the flag is cleared with the count to
        // have one lost answer counted once. A connection lost while waiting is an error even
        // after the run has ended.
        if (waiting_) {
            ++totals_.errors;
            std::fprintf(stderr, "connection closed while waiting for %s\n", current_ ? current_->path.c_str() : "?");
            waiting_ = false;
        }
        if (running_)
            QTimer::singleShot(0, &self_, [this] { Connect(); });
    }

    int port_;
    const std::vector<Origin*>& origins_;
    Totals& totals_;
    std::mt19937 rng_;
    const std::atomic<bool>& running_;
    QObject self_;
    std::unique_ptr<QTcpSocket> socket_;
    std::string in_;
    // Points into an origin's resource list, which is why main() destroys the clients before the
    // origins.
    const Resource* current_ = nullptr;
    bool waiting_ = false;
    bool leaveEarly_ = false;
};

// Reads the "VmRSS:" line of the process status, whose number is in KiB; stol skips the blanks
// before it and stops at the unit. Gives -1 if the process is gone or the line is absent.
long ResidentKiB(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// A thread with an event loop of its own, which runs what it is given there, waiting for it.
class LoadThread {
public:
    LoadThread()
    {
        // Calls are delivered on the thread an object belongs to, so moving context_ makes Run's
        // functions execute there. Calls queued before the loop is running wait for it.
        context_.moveToThread(&thread_);
        thread_.start();
    }
    ~LoadThread()
    {
        // quit ends the event loop and wait blocks until the thread has finished; a QThread must
        // not be destroyed while it is still running.
        thread_.quit();
        thread_.wait();
    }

    // The caller blocks until f has returned, so f may capture the caller's locals by reference
    // and its results can be used right afterwards. Calling this from the thread itself would
    // deadlock.
    template <class F> void Run(F f) { QMetaObject::invokeMethod(&context_, f, Qt::BlockingQueuedConnection); }

private:
    QThread thread_;
    QObject context_;
};

// User plus system time of the whole process, so the main, origin and client threads are all
// included.
double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int proxyPort = 0, clients = 200, seconds = 30, threads = 4;
    long proxyPid = 0;
    // Reads names and values in pairs. An unknown name is skipped together with its value, and a
    // last argument without a partner is ignored.
    for (int k = 1; k + 1 < argc; k += 2) {
        const std::string a = argv[k];
        if (a == "--proxy-port")
            proxyPort = std::atoi(argv[k + 1]);
        else if (a == "--clients")
            clients = std::atoi(argv[k + 1]);
        else if (a == "--seconds")
            seconds = std::atoi(argv[k + 1]);
        else if (a == "--proxy-pid")
            proxyPid = std::atol(argv[k + 1]);
        else if (a == "--threads")
            threads = std::max(1, std::atoi(argv[k + 1]));
    }
    if (proxyPort <= 0) {
        std::fprintf(stderr, "usage: vp_loadtest --proxy-port P [--clients N] [--seconds S] [--proxy-pid PID] "
                             "[--threads T]\n");
        return 2;
    }
    const char* addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    std::vector<std::unique_ptr<LoadThread>> originThreads, clientThreads;
    // Sized in advance so that each origin is stored in a fixed slot from its own thread. Run has
    // returned before the slot is read for origins.
    std::vector<std::unique_ptr<Origin>> originsOwned(std::size(addresses));
    std::vector<Origin*> origins;
    for (std::size_t k = 0; k < std::size(addresses); ++k) {
        originThreads.push_back(std::make_unique<LoadThread>());
        originThreads.back()->Run(
            [&, k] { originsOwned[k] = std::make_unique<Origin>(addresses[k], static_cast<int>(k) + 1); });
        origins.push_back(originsOwned[k].get());
    }
    Totals totals;
    std::atomic<bool> running = true;
    // The outer vector has its full size before a client thread starts, and each thread touches
    // only its own inner vector, so no lock is needed.
    std::vector<std::vector<std::unique_ptr<Client>>> all(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        clientThreads.push_back(std::make_unique<LoadThread>());
        clientThreads.back()->Run([&, t] {
            // Deals the clients out in turn: with 10 clients and 4 threads, thread 1 gets 1, 5 and
            // 9. The seed follows the client's number, so it does not change with the thread
            // count.
            for (int k = t; k < clients; k += threads)
                all[static_cast<std::size_t>(t)].push_back(
                    std::make_unique<Client>(proxyPort, origins, totals, 1000u + static_cast<unsigned>(k), running));
        });
    }

    std::vector<long> rss;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, &sample, [&] {
        if (proxyPid > 0)
            rss.push_back(ResidentKiB(proxyPid));
    });
    sample.start(1000);
    QElapsedTimer clock;
    clock.start();
    const double cpuAtStart = CpuSeconds();
    double cpu = 0;
    // CPU time is taken at the moment the clients are told to stop, so the waiting time that
    // follows is not part of it.
    QTimer::singleShot(seconds * 1000, &app, [&] {
        running = false;
        cpu = CpuSeconds() - cpuAtStart;
    });
    // After the end, a few seconds for the answers in flight.
    QTimer::singleShot(seconds * 1000 + 5000, &app, [&] { app.quit(); });
    app.exec();
    // Includes the five seconds of waiting, so a 30 second run shows about 35; the rates below
    // divide by the requested seconds instead.
    const double elapsed = static_cast<double>(clock.elapsed()) / 1000.0;
    // Each thread's objects go on that thread, the clients before the origins they ask.
    for (int t = 0; t < threads; ++t)
        clientThreads[static_cast<std::size_t>(t)]->Run([&, t] { all[static_cast<std::size_t>(t)].clear(); });
    for (std::size_t k = 0; k < originsOwned.size(); ++k)
        originThreads[k]->Run([&, k] { originsOwned[k].reset(); });

    std::printf("clients %d, %.1f s: %ld requests, %ld ok, %ld wrong bodies, %ld errors, %ld early closes, %.1f MiB, "
                "%.0f requests/s\n",
                clients, elapsed, totals.requests.load(), totals.ok.load(), totals.wrong.load(), totals.errors.load(),
                totals.earlyCloses.load(), static_cast<double>(totals.bytes.load()) / 1048576.0,
                static_cast<double>(totals.ok.load()) / seconds);
    // Near one core per thread, the load and not the proxy may have set the pace.
    std::printf("load: %d client threads and %zu origin threads, %.1f CPU seconds in the %d s, %.2f cores busy on "
                "average\n",
                threads, originThreads.size(), cpu, seconds, cpu / seconds);
    if (!rss.empty()) {
        std::printf("proxy resident KiB per second:");
        for (long r : rss)
            std::printf(" %ld", r);
        std::printf("\n");
        // Samples come once a second, and those before index 5 are left out as warm-up. With five
        // samples or fewer, the first one is shown and the peak stays 0.
        const long after5 = rss.size() > 5 ? rss[5] : rss.front();
        long peak = 0;
        for (std::size_t k = 5; k < rss.size(); ++k)
            peak = std::max(peak, rss[k]);
        std::printf("proxy resident at 5 s %ld KiB, highest after that %ld KiB\n", after5, peak);
    }
    // Requests still in flight when the clock ran out count neither way.
    return totals.wrong == 0 && totals.errors == 0 ? 0 : 1;
}
