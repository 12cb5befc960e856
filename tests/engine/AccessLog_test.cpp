// The access log: one line per finished request with the result codes of what happened.
#include "engine/AccessLog.h"
#include "tests/engine/EngineFixture.h"
#include "users/Base64.h"
#include "users/UserFile.h"

#include <QTcpServer>
#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace vp::test {

namespace {

// Splits at runs of blanks, so the padding before the duration gives no empty fields and the
// positions hold: 2 client, 3 result and status, 4 bytes, 5 method, 6 URL, 8 hierarchy and peer, 9
// content type. This relies on blanks in a URL being written as %20.
std::vector<std::vector<std::string>> Lines(const std::string& path)
{
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string x;
        while (fields >> x)
            f.push_back(x);
        lines.push_back(f);
    }
    return lines;
}

} // namespace

TEST(AccessLogLine, HasTheNativeLayout)
{
    Transaction t;
    // The first column is the start in seconds with three decimals, so 1286536309450 becomes
    // 1286536309.450. The second is end minus start, 150, padded to six places.
    t.startMs = 1286536309450;
    t.endMs = t.startMs + 150;
    t.client = "127.0.0.1";
    t.result = "TCP_MISS";
    t.status = 200;
    t.bytesToClient = 1234;
    t.method = "GET";
    t.url = "http://example.invalid/a b";
    t.hierarchy = "HIER_DIRECT";
    t.peer = "127.0.0.9";
    t.contentType = "text/html";
    EXPECT_EQ(AccessLogLine(t), "1286536309.450    150 127.0.0.1 TCP_MISS/200 1234 GET http://example.invalid/a%20b - "
                                "HIER_DIRECT/127.0.0.9 text/html");
    // An abort adds a suffix to the result code, and status 0 is still written with three digits.
    t.aborted = true;
    t.status = 0;
    EXPECT_NE(AccessLogLine(t).find(" TCP_MISS_ABORTED/000 "), std::string::npos);
}

class AccessLogSequence : public EngineTest {
protected:
    void SetUp() override
    {
        // The defaults have to be set before the port, as they would put it back to 8080. The log
        // is attached before the proxy starts, so no request can finish without it.
        context.AppFolder = app.Path();
        SetDefaultSettings(context.settings);
        ASSERT_TRUE(EnableCache(context));
        port = FreePort();
        context.settings.ListeningPort = port;
        engine = std::make_unique<EngineGroup>(context, view, TestEngineThreads());
        FollowSettings();
        log = std::make_unique<AccessLog>(app.File("access.log"));
        // The engine gets a bare pointer and the fixture stays the owner, so the log must live as
        // long as requests can finish.
        engine->SetAccessLog(log.get());
        ASSERT_TRUE(engine->StartProxy(port));
    }
    std::unique_ptr<AccessLog> log;
};

// Each step adds one line, and the lines are checked by position at the end, so the order of the
// steps and that of `expected` must agree.
TEST_F(AccessLogSequence, EachKindOfAnswerHasItsResultCode)
{
    int gets = 0;
    TestOrigin origin([&](const ReceivedRequest& r) {
        // A validation gets 304 and isn't counted. The final count of 1 thus shows that the origin
        // sent the document once for the three GETs.
        if (r.header.find("\r\nIf-None-Match: \"e\"\r\n") != std::string::npos)
            return std::string("HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n");
        ++gets;
        return Response("200 OK", "hello", {"ETag: \"e\"", "Content-Type: text/plain", "Cache-Control: max-age=600"});
    });
    const std::string url = "http://" + origin.Authority() + "/doc";
    const std::string get = "GET " + url + " HTTP/1.1\r\nHost: " + origin.Authority() + "\r\n\r\n";
    // The answer stays fresh for 600 seconds, so this setting alone makes the difference: with it
    // off the second GET is a plain hit, with it on the third asks the origin with If-None-Match
    // first.
    context.settings.HeadEnabled = false;
    Fetch(get); // miss
    Fetch(get); // hit
    context.settings.HeadEnabled = true;
    Fetch(get); // validated hit
    Fetch("OPTIONS " + url + " HTTP/1.1\r\nHost: x\r\n\r\n");

    // A tunnel, to an origin that says one thing and closes.
    QTcpServer tunnelEnd;
    ASSERT_TRUE(tunnelEnd.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&tunnelEnd, &QTcpServer::newConnection, &tunnelEnd, [&] {
        QTcpSocket* s = tunnelEnd.nextPendingConnection();
        s->write("tunnelled");
        // Qt sends what is still waiting before it closes, so the client gets the text and then
        // the end of the connection.
        s->disconnectFromHost();
    });
    // The system picked this port, so it has to be put on the list before the CONNECT.
    context.settings.TunnelPorts = std::to_string(tunnelEnd.serverPort());
    {
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        c.Send("CONNECT 127.0.0.1:" + context.settings.TunnelPorts + " HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(c.WaitClosed());
    }

    // An aborted download: the client goes away while the body is still coming.
    QTcpServer slow;
    ASSERT_TRUE(slow.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&slow, &QTcpServer::newConnection, &slow, [&] {
        QTcpSocket* s = slow.nextPendingConnection();
        // Promises 100000 bytes and sends 7, so the download can't finish by itself.
        QObject::connect(s, &QIODevice::readyRead, s, [s] {
            s->readAll();
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
        });
    });
    {
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        c.Send("GET http://127.0.0.1:" + std::to_string(slow.serverPort()) + "/big HTTP/1.1\r\nHost: x\r\n\r\n");
        // Once body bytes are here, the status has gone out too; the line then carries 200 and not
        // 000.
        ASSERT_TRUE(RunUntil([&] { return c.Received().find("partial") != std::string::npos; }));
    }
    // Waits until the proxy has noticed that the client is gone, so that the aborted line comes
    // before the next step's.
    RunUntil([&] { return engine->OpenConnections() == 0; });

    // With authentication on, a client that is not exempt and sends a password gets 407.
    context.settings.UseAuthentication = true;
    {
        TestClient c(port, "127.0.0.2");
        ASSERT_TRUE(c.WaitConnected());
        c.Send("GET " + url + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic " + Base64Encode("eve:s3cret-pass") +
               "\r\n\r\n");
        EXPECT_EQ(StatusLineOf(c.ReadResponse()), "HTTP/1.0 407 Proxy authentication required");
    }
    RunUntil([&] { return engine->OpenConnections() == 0; });
    // Lines can still be waiting in memory, so the file is read only after this.
    log->Flush();

    const auto lines = Lines(app.File("access.log"));
    struct Expect {
        const char* code;
        const char* method;
    } expected[] = {{"TCP_MISS/200", "GET"},  {"TCP_HIT/200", "GET"},        {"TCP_REFRESH_UNMODIFIED/200", "GET"},
                    {"NONE/404", "OPTIONS"},  {"TCP_TUNNEL/200", "CONNECT"}, {"TCP_MISS_ABORTED/200", "GET"},
                    {"TCP_DENIED/407", "GET"}};
    // Stops the test on a wrong count, as the loop below would otherwise index past the end of
    // `expected`.
    ASSERT_EQ(lines.size(), std::size(expected)) << ReadFile(app.File("access.log"));
    for (std::size_t k = 0; k < lines.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(lines[k].size(), 10u);
        EXPECT_EQ(lines[k][3], expected[k].code);
        EXPECT_EQ(lines[k][5], expected[k].method);
        // Only the seventh line, the denied request, comes from the second loopback address.
        EXPECT_EQ(lines[k][2], k == 6 ? "127.0.0.2" : "127.0.0.1");
    }
    // Bytes sent to the client: header and body of the miss; the hit carries the whole body too.
    EXPECT_GT(std::stoll(lines[0][4]), 5);
    EXPECT_GT(std::stoll(lines[1][4]), 5);
    EXPECT_EQ(lines[4][4], std::to_string(39 + 9)); // the established line and what came through
    EXPECT_EQ(lines[0][6], url);
    EXPECT_EQ(lines[0][8], "HIER_DIRECT/127.0.0.1");
    EXPECT_EQ(lines[0][9], "text/plain");
    EXPECT_EQ(gets, 1);
    // The password must not be in the log in either form; Base64 is no protection, as anyone can
    // decode it.
    EXPECT_EQ(ReadFile(app.File("access.log")).find("s3cret"), std::string::npos);
    EXPECT_EQ(ReadFile(app.File("access.log")).find(Base64Encode("eve:s3cret-pass")), std::string::npos);
}

TEST(AccessLogFile, ReopenAfterTheFileWasMovedMakesANewOwnerOnlyFile)
{
    TempFolder dir;
    AccessLog log(dir.File("access.log"));
    Transaction t;
    t.method = "GET";
    log.Write(t);
    log.Flush();
    ASSERT_EQ(std::rename(dir.File("access.log").c_str(), dir.File("access.log.1").c_str()), 0);
    // A rename leaves the open file as it is, so this line still belongs to access.log.1. Reopen
    // must bring it there before it starts the new file, which gives two lines in the old one and
    // one in the new.
    log.Write(t);
    log.Reopen();
    log.Write(t);
    log.Flush();
    EXPECT_EQ(Lines(dir.File("access.log.1")).size(), 2u);
    EXPECT_EQ(Lines(dir.File("access.log")).size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("access.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // the history of requests is its owner's alone
}

// Four engine loops write finished requests at once while the main thread flushes and, as
// after logrotate moved the file, reopens it. Every line is whole, none is lost or doubled,
// and each loop's lines keep their order across the files.
TEST(AccessLogFile, LoopsWritingAtOnceLeaveWholeLinesInOrderAcrossReopens)
{
    constexpr int Loops = 4;
    constexpr int PerLoop = 3000; // a few of the 256 KiB batches a loop writes itself
    TempFolder dir;
    const std::string path = dir.File("access.log");
    AccessLog log(path);
    // Tells the main thread how long to go on rotating: until the last loop has written its lines.
    std::atomic<int> running{Loops};
    std::vector<std::thread> loops;
    for (int loop = 0; loop < Loops; ++loop) {
        // `loop` is captured by value because the variable changes while the threads run. Each
        // thread fills a Transaction of its own; the log is what they share.
        loops.emplace_back([&, loop] {
            Transaction t;
            t.method = "GET";
            t.status = 200;
            t.result = "TCP_MISS";
            t.client = "127.0.0." + std::to_string(loop + 1);
            // Lengths 40, 60, 80 and 100 with the letters a to d: a line mixed from two loops
            // would show a wrong length or letter.
            t.contentType = std::string(40 + 20 * loop, 'a' + static_cast<char>(loop)); // lines of unequal length
            for (int n = 0; n < PerLoop; ++n) {
                t.url = "http://loop" + std::to_string(loop) + ".invalid/" + std::to_string(n);
                // The same number stands in the URL and in the byte count, so parts of two lines
                // joined together don't agree.
                t.bytesToClient = n;
                log.Write(t);
            }
            --running;
        });
    }
    std::vector<std::string> files; // oldest first
    // Rotates at least once, even if the loops are already done, and at most 1000 times, which
    // bounds the number of files.
    for (int rotation = 0; (running > 0 || rotation == 0) && rotation < 1000; ++rotation) {
        log.Flush();
        const std::string moved = path + "." + std::to_string(rotation);
        // A name goes on the list only if the rename worked, so every listed file exists; the log
        // is reopened either way.
        if (std::rename(path.c_str(), moved.c_str()) == 0)
            files.push_back(moved);
        log.Reopen();
    }
    // The loops must have ended before the last flush, or lines written after it would be missing
    // from the count.
    for (std::thread& t : loops)
        t.join();
    log.Flush();
    // The current file is the newest and goes last, as the numbers are checked across the files in
    // this order.
    files.push_back(path);

    // A client not seen before starts at 0, the number of its first line.
    std::map<std::string, int> next; // per client: the number its next line must carry
    int lines = 0;
    for (const std::string& file : files) {
        for (const std::vector<std::string>& f : Lines(file)) {
            ASSERT_EQ(f.size(), 10u) << file << " line " << lines;
            const int loop = f[2].back() - '1';
            ASSERT_TRUE(loop >= 0 && loop < Loops) << f[2];
            const std::string prefix = "http://loop" + std::to_string(loop) + ".invalid/";
            ASSERT_EQ(f[6].substr(0, prefix.size()), prefix) << "a line of one loop carries a field of another";
            EXPECT_EQ(f[4], f[6].substr(prefix.size()));
            EXPECT_EQ(f[9], std::string(40 + 20 * loop, 'a' + static_cast<char>(loop)));
            // A number too high means a lost line, one too low a doubled or late one. Stopping
            // here keeps one slip from failing every line after it.
            ASSERT_EQ(std::stoi(f[4]), next[f[2]]) << "lines of " << f[2] << " lost, doubled or out of order";
            ++next[f[2]];
            ++lines;
        }
    }
    // Lines lost at the end of a loop's run leave no gap in the numbers; only the total of 4 *
    // 3000 = 12000 shows them.
    EXPECT_EQ(lines, Loops * PerLoop);
}

} // namespace vp::test
