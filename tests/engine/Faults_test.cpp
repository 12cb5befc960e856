// Faults of origins, the upstream proxy, the cache's files and the clients: the proxy keeps
// serving the next request correctly, and nothing wrong is stored or served.
#include "engine/Connection.h"
#include "engine/Startup.h"
#include "platform/System.h"
#include "tests/engine/EngineFixture.h"

#include <QTcpServer>
#include <filesystem>
#include <sqlite3.h>

namespace vp::test {

namespace {

// Each test causes one fault through real loopback sockets and then sends ordinary requests to the
// same engine, to see what the fault left behind. Get builds a request with an absolute URL, Fetch
// or a TestClient sends it to the proxy, and an origin inside the test answers it. ScriptedOrigin
// serves where the connection itself must misbehave, TestOrigin where a ready response is enough.
// Counters in the origins, numbered bodies and CacheHitCount tell a relayed answer from a stored
// one. Text passed as extra must end its own lines with CRLF, because the blank line follows it
// directly.
std::string Get(const std::string& authority, const std::string& path = "/", const std::string& extra = "")
{
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n" + extra + "\r\n";
}

// An origin whose every connection runs a script of its own.
class ScriptedOrigin {
public:
    using Script = std::function<void(QTcpSocket*, const std::string& request)>;
    // Listening starts here, so Authority is valid as soon as the object exists. The handlers
    // capture this, so the origin has to stay where it was built.
    explicit ScriptedOrigin(Script script) : script_(std::move(script))
    {
        // Port 0 lets the system choose a free port, which Authority reads back.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            QTcpSocket* s = server_.nextPendingConnection();
            ++connections;
            // The script runs once for each readyRead with the bytes then at hand. Nothing is
            // gathered up to the blank line, which suits short requests without a body.
            QObject::connect(s, &QIODevice::readyRead, s, [this, s] {
                const QByteArray data = s->readAll();
                script_(s, std::string(data.constData(), static_cast<std::size_t>(data.size())));
            });
        });
    }
    std::string Authority() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }
    // Counts accepted connections, not requests, and rises before a byte is read, so a test can
    // wait for the proxy's arrival.
    int connections = 0;

private:
    // Declared ahead of server_ and so destroyed after it: the server and its child sockets are
    // gone before the script they call.
    Script script_;
    QTcpServer server_;
};

void Write(QTcpSocket* s, const std::string& bytes)
{
    s->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

} // namespace

using Faults = CachingEngineTest;

TEST_F(Faults, AnOriginResettingInTheMiddleOfABodyStoresNothing)
{
    context.settings.HeadEnabled = false; // the second copy is fresh: served without asking
    int gets = 0;
    ScriptedOrigin origin([&](QTcpSocket* s, const std::string& request) {
        // A HEAD is answered apart, so gets counts only the requests that ask for a body.
        if (request.rfind("HEAD", 0) == 0) {
            Write(s, "HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nContent-Length: 5\r\n\r\n");
            return;
        }
        // The header promises 100000 bytes and 30000 follow. With max-age=600 the answer would
        // otherwise be storable, so its missing 70000 bytes are the reason to drop it.
        if (++gets == 1) {
            Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nCache-Control: max-age=600\r\n\r\n" +
                         PatternBody(30000));
            // abort discards what Qt still holds in its write buffer. Without the flush the proxy
            // might not even see the header, and the fault would be another one.
            s->flush();
            s->abort(); // a reset, not an orderly close
            return;
        }
        Write(s, Response("200 OK", "whole", {"Cache-Control: max-age=600"}));
    });
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(Get(origin.Authority(), "/r"));
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(BodyOf(Fetch(Get(origin.Authority(), "/r"))), "whole");
    EXPECT_EQ(BodyOf(Fetch(Get(origin.Authority(), "/r"))), "whole");
    // The broken transfer is the first GET and the whole one the second. The third request is the
    // single cache hit, so a stored fragment would show in both counts.
    EXPECT_EQ(gets, 2);
    EXPECT_EQ(context.counters.CacheHitCount, 1);
}

TEST_F(Faults, AnOriginThatNeverAnswersHoldsOnlyItsOwnClient)
{
    ScriptedOrigin silent([](QTcpSocket*, const std::string&) {});
    TestOrigin good([](const ReceivedRequest&) { return Response("200 OK", "served"); });
    TestClient waiting(port);
    ASSERT_TRUE(waiting.WaitConnected());
    waiting.Send(Get(silent.Authority(), "/never"));
    // The stall must be in place before the other requests start, otherwise they could finish
    // ahead of it and prove nothing.
    ASSERT_TRUE(RunUntil([&] { return silent.connections == 1; }));
    // The paths /k0, /k1 and /k2 differ, so no answer can come from a copy stored by the round
    // before.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(BodyOf(Fetch(Get(good.Authority(), "/k" + std::to_string(k)))), "served");
    EXPECT_FALSE(waiting.Closed());
}

TEST_F(Faults, AnOriginThatClosesAfterItsNotModifiedAnswerLeavesTheCopyServed)
{
    int gets = 0, conditionals = 0;
    ScriptedOrigin origin([&](QTcpSocket* s, const std::string& request) {
        // Matching from the preceding CRLF to the end of the line accepts just a whole header line
        // with exactly this tag.
        if (request.find("\r\nIf-None-Match: \"1\"\r\n") != std::string::npos) {
            ++conditionals;
            Write(s, "HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\n\r\n");
            // disconnectFromHost sends pending bytes before it closes, so the 304 still arrives.
            s->disconnectFromHost();
            return;
        }
        ++gets;
        Write(s, Response("200 OK", "one", {"ETag: \"1\""}));
    });
    EXPECT_EQ(BodyOf(Fetch(Get(origin.Authority(), "/v"))), "one");
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(BodyOf(Fetch(Get(origin.Authority(), "/v"))), "one"); // validated, each on a connection of its own
    // One plain GET fills the cache, then two fetches are validated: gets stays 1 and conditionals
    // reaches 2.
    EXPECT_EQ(conditionals, 2);
    EXPECT_EQ(gets, 1);
}

TEST_F(Faults, AValidationTheOriginClosesWithoutAnswerEndsTheClientConnectionAndKeepsTheCopy)
{
    int gets = 0;
    bool silent = true;
    ScriptedOrigin origin([&](QTcpSocket* s, const std::string& request) {
        if (request.find("\r\nIf-None-Match: ") != std::string::npos && silent) {
            s->disconnectFromHost(); // no answer at all
            return;
        }
        ++gets;
        Write(s, Response("200 OK", "body " + std::to_string(gets), {"ETag: \"1\""}));
    });
    EXPECT_EQ(BodyOf(Fetch(Get(origin.Authority(), "/t"))), "body 1");
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(Get(origin.Authority(), "/t"));
    // As for any request the origin leaves without an answer: the gateway's 502.
    EXPECT_EQ(StatusLineOf(c.ReadResponse("GET", 3000)).substr(0, 12), "HTTP/1.1 502");
    CacheRow row;
    RequestHeaderRecord probe;
    probe.Url = origin.Authority() + "/t";
    // Asking the cache directly shows that the record survived without sending another request
    // through the proxy.
    EXPECT_TRUE(context.cache->Resource_Exist_Into_Cache(probe, row));
}

TEST_F(Faults, TheUpstreamProxyDownEndsTheClientConnectionAndLaterRequestsWork)
{
    context.settings.UseProxy = true;
    context.settings.UpstreamProxy = {"127.0.0.1", FreePort()};
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    // Names under .invalid never resolve, so a later success can only have come through the
    // upstream proxy.
    c.Send(Get("origin.invalid", "/x"));
    EXPECT_TRUE(c.WaitClosed(3000));
    TestOrigin upstream([](const ReceivedRequest&) { return Response("200 OK", "up again"); });
    // The engine is not restarted: the new port has to count for the next request.
    context.settings.UpstreamProxy.Port = upstream.Port();
    EXPECT_EQ(BodyOf(Fetch(Get("origin.invalid", "/x"))), "up again");
}

TEST_F(Faults, ALockedCacheDatabaseLeavesTheProxyRelaying)
{
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(app.File("veskProxyS.mdb").c_str(), &other), SQLITE_OK);
    // An exclusive transaction on a second connection keeps the engine's connection from writing
    // to the database until the ROLLBACK below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    int gets = 0;
    TestOrigin origin([&](const ReceivedRequest&) { return Response("200 OK", "v" + std::to_string(++gets)); });
    EXPECT_EQ(BodyOf(Fetch(Get(origin.Authority(), "/locked"))), "v1");
    // The body v2 proves that the origin was asked again, so nothing of the first answer was
    // served from the cache.
    EXPECT_EQ(BodyOf(Fetch(Get(origin.Authority(), "/locked"))), "v2");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(context.counters.CacheHitCount, 0);
    EXPECT_EQ(engine->OpenCacheFileCount(), 0);
}

TEST_F(Faults, ACacheFolderThatCannotBeWrittenStoresNothing)
{
    // A file where the cache folder should be: nothing can be created below it.
    std::filesystem::remove_all(context.cache->CacheRootPath());
    // The folder has to be removed first, because a file cannot take a name that a directory still
    // holds.
    WriteFile(app.File("Cache"), "not a folder");
    int gets = 0;
    TestOrigin origin([&](const ReceivedRequest&) { return Response("200 OK", "v" + std::to_string(++gets)); });
    EXPECT_EQ(BodyOf(Fetch(Get(origin.Authority(), "/nowhere"))), "v1");
    EXPECT_EQ(BodyOf(Fetch(Get(origin.Authority(), "/nowhere"))), "v2");
    EXPECT_EQ(context.counters.CacheHitCount, 0);
}

TEST_F(Faults, AClientLeavingInTheMiddleOfACachedAnswerLeavesTheCopyWhole)
{
    context.settings.HeadEnabled = false;
    // 8 << 20 is 8388608 bytes, far more than the 16 KiB the client buffers, so the answer is
    // still under way when the client leaves.
    const std::string body = PatternBody(8 << 20);
    TestOrigin origin([&](const ReceivedRequest&) { return Response("200 OK", body, {"Cache-Control: max-age=600"}); });
    // Comparing inside ASSERT_TRUE keeps a failure from printing both 8 MiB bodies.
    ASSERT_TRUE(BodyOf(Fetch(Get(origin.Authority(), "/big"), "GET", 20000)) == body);
    {
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        c.Socket().setReadBufferSize(16 * 1024);
        c.Send(Get(origin.Authority(), "/big"));
        // More than 1000 bytes means the answer has begun. The end of this block then destroys the
        // client in the middle of it.
        ASSERT_TRUE(RunUntil([&] { return c.Received().size() > 1000; }));
    }
    // The engine must have noticed the departure before the copy is asked for again.
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 0; }));
    EXPECT_TRUE(BodyOf(Fetch(Get(origin.Authority(), "/big"), "GET", 20000)) == body);
    EXPECT_EQ(origin.requests.size(), 1u);
}

TEST_F(Faults, StopDuringTransfersDropsThemAndStartServesAgain)
{
    QTcpSocket* held = nullptr;
    ScriptedOrigin slow([&](QTcpSocket* s, const std::string&) {
        held = s;
        // Five of 1000000 promised bytes are sent, so both transfers stay open until the stop.
        Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nCache-Control: max-age=600\r\n\r\nstart");
    });
    TestClient a(port), b(port);
    ASSERT_TRUE(a.WaitConnected() && b.WaitConnected());
    a.Send(Get(slow.Authority(), "/s"));
    b.Send(Get(slow.Authority(), "/s2"));
    // Only the first client is waited for; the second may be at an earlier stage when StopProxy
    // comes.
    ASSERT_TRUE(RunUntil([&] { return a.Received().find("start") != std::string::npos; }));
    engine->StopProxy();
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    EXPECT_EQ(engine->OpenCacheFileCount(), 0);
    ASSERT_TRUE(engine->StartProxy(port));
    TestOrigin good([](const ReceivedRequest&) { return Response("200 OK", "after restart"); });
    EXPECT_EQ(BodyOf(Fetch(Get(good.Authority(), "/"))), "after restart");
    // What was cut off by the stop is not served.
    int before = context.counters.CacheHitCount;
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    // only-if-cached forbids asking the origin, so a fragment kept from the stop would show as a
    // 200 and a hit instead of the 504.
    c.Send(Get(slow.Authority(), "/s", "Cache-Control: only-if-cached\r\n"));
    EXPECT_EQ(StatusLineOf(c.ReadResponse()), "HTTP/1.0 504 Gateway Timeout");
    EXPECT_EQ(context.counters.CacheHitCount, before);
}

TEST(FaultsAtStartUp, AnUnreadableUserFileLeavesAnEmptyListAndALogLine)
{
    TempFolder app;
    std::filesystem::create_directory(app.File("UserList.txt")); // exists, but cannot be read as a file
    ProxyContext context;
    context.AppFolder = app.Path();
    const std::vector<std::string> problems = LoadProgramState(context);
    EXPECT_EQ(context.UserList.Count(), 0);
    // An assertion that ends the test here, because front() on an empty vector is undefined.
    ASSERT_FALSE(problems.empty());
    EXPECT_NE(problems.front().find("UserList.txt"), std::string::npos) << problems.front();
}

} // namespace vp::test
