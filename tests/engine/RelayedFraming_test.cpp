// How the proxy frames what it relays: the interim answers before a final response, the
// framing fields of the response, and what an HTTP/1.0 client gets.
#include "tests/engine/EngineFixture.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <sys/socket.h>

namespace vp::test {

namespace {

// Raw origin answers, many of them irregular on purpose, are sent through the proxy and the bytes
// that reach the client are compared with what should be left of them. A test sets up an origin
// first, as its port goes into the request target, then connects a client, sends what Get builds
// and runs the event loop until an answer or a close arrives. Count, HasLine and the fixture's
// helpers then take the received bytes apart. The cache tests send the same target twice and use
// the origin's request count and the hit counter to tell a stored copy from a second fetch.
std::string Get(const std::string& authority, const std::string& path = "/", const std::string& version = "HTTP/1.1",
                const std::string& extra = "")
{
    return "GET http://" + authority + path + " " + version + "\r\nHost: " + authority + "\r\n" + extra + "\r\n";
}

std::string Repeat(std::string_view text, int times)
{
    std::string out;
    out.reserve(text.size() * static_cast<std::size_t>(times));
    for (int k = 0; k < times; ++k)
        out += text;
    return out;
}

// Counts matches that don't overlap, going on behind each one found. `what` must not be empty,
// since the search would then stay at the same place and never end.
std::size_t Count(std::string_view text, std::string_view what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Matches a whole line, case and spacing included, because both line ends are part of the search.
// The status line can't match, as no line end comes before it, and the header passed in must still
// have the line end of its last field.
bool HasLine(const std::string& header, const std::string& line)
{
    return header.find("\r\n" + line + "\r\n") != std::string::npos;
}

// The reason phrase is empty but the space before it stays, which makes 17 bytes. The tests below
// use that size to find where the final response begins.
constexpr std::string_view interim = "HTTP/1.1 100 \r\n\r\n";

} // namespace

using RelayedFraming = EngineTest;

TEST_F(RelayedFraming, InterimAnswersPassUpToAHundredAndMoreEndTheOriginWithA502)
{
    const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // 100 is the last count that is served and 101 the first that is not. The 40000 case puts
    // 680,000 bytes of interim answers before the final response, far beyond the limit.
    const struct {
        int interim;
        bool served;
    } cases[] = {{3, true}, {100, true}, {101, false}, {40000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interim);
        // Each answer comes in one write: a burst of interim answers, then (perhaps) the final one.
        TestOrigin origin([&](const ReceivedRequest&) { return Repeat(interim, c.interim) + final; });
        TestClient client(port);
        ASSERT_TRUE(client.WaitConnected());
        QElapsedTimer t;
        t.start();
        if (c.served) {
            // Twice on one connection: the count starts again with each request.
            for (int round = 0; round < 2; ++round) {
                // Without this the wait below would be met at once in the second round by the
                // first round's body.
                client.Received().clear();
                client.Send(Get(origin.Authority(), "/r" + std::to_string(round)));
                ASSERT_TRUE(RunUntil([&] { return client.Received().find("\r\n\r\nhello") != std::string::npos; }));
                const std::string& r = client.Received();
                EXPECT_EQ(Count(r, interim), static_cast<std::size_t>(c.interim));
                // Cuts off the interim answers by their size: with 3 of them the final response
                // begins at byte 51.
                const std::string answer = r.substr(Count(r, interim) * interim.size());
                EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 200 OK");
                EXPECT_EQ(BodyOf(answer), "hello");
            }
            // Interim answers up to the limit cost the client nothing: its connection stays open
            // for more requests.
            EXPECT_FALSE(client.Closed());
            continue;
        }
        client.Send(Get(origin.Authority()));
        ASSERT_TRUE(client.WaitClosed());
        EXPECT_LT(t.elapsed(), 2000);
        const std::string& r = client.Received();
        // The first hundred have already gone on when the next one breaks the limit, so the client
        // gets exactly those and then the 502, which begins at byte 1700. The origin's 200 behind
        // the burst is not relayed.
        EXPECT_EQ(Count(r, interim), 100u);
        const std::string answer = r.substr(100 * interim.size());
        EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 502 Bad Gateway");
        EXPECT_NE(BodyOf(answer).find("more than 100 interim responses"), std::string::npos) << BodyOf(answer);
        EXPECT_TRUE(HasLine(HeaderOf(answer), "Connection: close"));
    }
    // The proxy has lived through the bursts and serves on.
    TestOrigin good([](const ReceivedRequest&) { return Response("200 OK", "still here"); });
    EXPECT_EQ(BodyOf(Fetch(Get(good.Authority()))), "still here");
}

TEST_F(RelayedFraming, InterimAnswersOfEveryKindPrecedeTheFinalResponseWhenTheyArriveInPieces)
{
    const std::string answers[] = {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n",
                                   "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n",
                                   "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"};
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket* conn = nullptr;
    // The server owns the socket it hands out, so `conn` is not deleted here. It stays null until
    // the proxy connects, which is why the wait below tests it first.
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] { conn = server.nextPendingConnection(); });
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(Get("127.0.0.1:" + std::to_string(server.serverPort())));
    // The origin answers only once the request has come in, so no interim answer can arrive before
    // the request it belongs to.
    ASSERT_TRUE(RunUntil([&] { return conn && conn->bytesAvailable() > 0; }));
    // Each answer in two writes, cut inside its empty line; the client sees each one before the next is sent.
    std::string expected;
    for (const std::string& a : answers) {
        // The cut leaves just the last line feed for the second piece: the 25 bytes of the 100
        // answer are split into 24 and 1. For the final response the second piece is that line
        // feed and the body.
        const std::size_t cut = a.find("\r\n\r\n") + 3;
        for (const std::string& piece : {a.substr(0, cut), a.substr(cut)}) {
            conn->write(piece.data(), static_cast<qint64>(piece.size()));
            conn->flush();
            // Runs the event loop between the writes so that the proxy can read the first piece by
            // itself. Sent back to back, the two could arrive as one and the split would test
            // nothing.
            RunFor(20);
        }
        expected += a;
        ASSERT_TRUE(RunUntil([&] { return c.Received().size() >= expected.size(); }));
    }
    const std::string& r = c.Received();
    // The first two answers must come through byte for byte and in order. The 103 is checked
    // together with the start of the 200, which shows that its Link field was kept and that
    // nothing came between them.
    EXPECT_EQ(r.substr(0, answers[0].size() + answers[1].size()), answers[0] + answers[1]);
    EXPECT_NE(r.find("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\n"),
              std::string::npos);
    EXPECT_EQ(BodyOf(r.substr(r.find("HTTP/1.1 200 OK"))), "done");
}

TEST_F(RelayedFraming, WithTransferEncodingTheContentLengthIsNeverRelayed)
{
    const std::string body = "hello, and what the length leaves out";
    // Chunked marks the end of a body only when it is the last coding, so "chunked, gzip" is read
    // until the close like the codings without chunks. The false length of 5 covers just "hello",
    // so a proxy or client that believed it would lose the rest.
    const struct {
        std::string coding;
        std::string sent; // the body on the wire
        bool untilClose;  // read until the origin closes, and the client's connection closes after it
    } cases[] = {
        {"identity", body, true},
        {"gzip", body, true},
        {"chunked, gzip", body, true},
        {"chunked", "5\r\nhello\r\n0\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coding);
        TestOrigin origin([&](const ReceivedRequest&) {
            return "HTTP/1.1 200 OK\r\nTransfer-Encoding: " + c.coding + "\r\nContent-Length: 5\r\n\r\n" + c.sent;
        });
        // For the first three codings the close is the only sign that the body has ended; without
        // it the client would wait on.
        origin.closeAfterAnswer = c.untilClose;
        TestClient client(port);
        ASSERT_TRUE(client.WaitConnected());
        // A second request behind the first: a client that took the length would read the
        // rest of the body as its answer.
        client.Send(Get(origin.Authority(), "/first") + Get(origin.Authority(), "/second"));
        if (c.untilClose) {
            ASSERT_TRUE(client.WaitClosed());
            const std::string& r = client.Received();
            const std::string header = HeaderOf(r);
            EXPECT_FALSE(HasField(header, "Content-Length")) << header;
            EXPECT_TRUE(HasLine(header, "Transfer-Encoding: " + c.coding)) << header;
            EXPECT_TRUE(HasLine(header, "Connection: close")) << header;
            EXPECT_EQ(r.substr(header.size()), body);
            // The close that ends the first body also ends the client's connection, so the request
            // for /second must not reach the origin.
            EXPECT_EQ(origin.requests.size(), 1u);
        } else {
            const std::string first = client.ReadResponse();
            EXPECT_FALSE(HasField(HeaderOf(first), "Content-Length")) << first;
            EXPECT_EQ(BodyOf(first), "hello");
            // A second whole answer on the same connection shows that the first was read to its
            // last chunk and that no bytes were left between them.
            EXPECT_EQ(BodyOf(client.ReadResponse()), "hello");
            EXPECT_FALSE(client.Closed());
        }
    }
}

TEST_F(RelayedFraming, A204GoesOnWithoutTheContentLengthItMustNotCarryAndWithoutTheBytesBehindIt)
{
    // The five bytes behind the 204 belong to no response, as a 204 ends with its header. If they
    // were relayed, the client would read HELLO as the start of the answer to /next, which is why
    // both requests are sent together.
    TestOrigin origin([&](const ReceivedRequest& r) {
        if (r.RequestLine().find("/empty") != std::string::npos)
            return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nHELLO");
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    TestClient client(port);
    ASSERT_TRUE(client.WaitConnected());
    client.Send(Get(origin.Authority(), "/empty") + Get(origin.Authority(), "/next"));
    const std::string first = client.ReadResponse();
    EXPECT_FALSE(HasField(HeaderOf(first), "Content-Length")) << first;
    EXPECT_EQ(BodyOf(first), "");
    EXPECT_EQ(BodyOf(client.ReadResponse()), "ok");
}

// RFC 9112 sections 5.1 and 5.2: an origin's folded field goes on as one line, its folds made
// spaces, and a blank before a colon is taken out; a folded framing field is no valid HTTP.
TEST_F(RelayedFraming, FoldsAndBlanksBeforeAColonOfAnOriginAreNotRelayed)
{
    TestOrigin origin([&](const ReceivedRequest& r) {
        // The fold turns the length into "2 2" if it is joined as for other fields. Both parts
        // agree with the real body, and the answer must still be refused.
        if (r.RequestLine().find("/folded-length") != std::string::npos)
            return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n 2\r\n\r\nok");
        return std::string(
            "HTTP/1.1 200 OK\r\nX-Long: a,\r\n b,\r\n\tc\r\nX-Spaced \t: s\r\nContent-Length: 2\r\n\r\nok");
    });
    TestClient client(port);
    ASSERT_TRUE(client.WaitConnected());
    client.Send(Get(origin.Authority(), "/folded"));
    const std::string answer = client.ReadResponse();
    const std::string header = HeaderOf(answer);
    // Each fold, its line end and the blank or tab after it, becomes one space: "a,", "b," and "c"
    // on three lines arrive as "a, b, c".
    EXPECT_TRUE(HasLine(header, "X-Long: a, b, c")) << header;
    EXPECT_TRUE(HasLine(header, "X-Spaced: s")) << header;
    EXPECT_EQ(header.find("\r\n "), std::string::npos) << header;
    EXPECT_EQ(header.find("\r\n\t"), std::string::npos) << header;
    EXPECT_EQ(BodyOf(answer), "ok");

    TestClient second(port);
    ASSERT_TRUE(second.WaitConnected());
    second.Send(Get(origin.Authority(), "/folded-length"));
    EXPECT_EQ(StatusLineOf(second.ReadResponse()), "HTTP/1.1 502 Bad Gateway");
}

TEST_F(RelayedFraming, AnHttp10ClientGetsNoInterimAnswerAndNoChunkedCoding)
{
    TestOrigin origin([](const ReceivedRequest& r) {
        const std::string early = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
        // Chunks of 5 and 6 bytes make the 11 bytes of "hello world". The trailer field has no
        // place in a body without chunks, so the exact comparison of the body below also shows
        // that it was dropped.
        const std::string chunks = "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
        const std::string line = r.RequestLine();
        // Takes the text between the first two spaces: in "GET /chunked HTTP/1.1" it begins at 4
        // and is 8 long.
        const std::size_t from = line.find(' ') + 1;
        const std::string path = line.substr(from, line.find(' ', from) - from);
        if (path == "/chunked")
            return early + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n" + chunks;
        if (path == "/gzip")
            return "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunks;
        if (path == "/head")
            return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        return early + Response("200 OK", "with its length");
    });
    // A body whose chunks are removed has no length to announce, so the connection must close
    // after it even when the client asked for keep-alive. With a known length, or for HEAD, which
    // has no body, keep-alive can be honoured. In the gzip case only the chunked coding is taken
    // off; the other stays named in the header.
    const struct {
        std::string path;
        std::string method;
        std::string extra;  // of the request
        std::string coding; // the Transfer-Encoding line the client gets, empty for none
        std::string body;
        bool closes;
    } cases[] = {
        {"/chunked", "GET", "", "", "hello world", true},
        {"/chunked", "GET", "Connection: keep-alive\r\n", "", "hello world", true},
        {"/gzip", "GET", "Connection: keep-alive\r\n", "gzip", "hello world", true},
        {"/length", "GET", "Connection: keep-alive\r\n", "", "with its length", false},
        {"/length", "GET", "", "", "with its length", true},
        {"/head", "HEAD", "Connection: keep-alive\r\n", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.extra);
        TestClient client(port);
        ASSERT_TRUE(client.WaitConnected());
        std::string request = Get(origin.Authority(), c.path, "HTTP/1.0", c.extra);
        // Get writes "GET" at the start, so these three bytes are swapped for the method of the
        // case.
        request.replace(0, 3, c.method);
        client.Send(request);
        if (c.closes) {
            ASSERT_TRUE(client.WaitClosed());
        } else {
            // The header end is looked for first, so that HeaderOf is given a complete header. The
            // size then tells when the whole body is there, as no close will.
            ASSERT_TRUE(RunUntil([&] {
                return client.Received().find("\r\n\r\n") != std::string::npos &&
                       client.Received().size() >= HeaderOf(client.Received()).size() + c.body.size();
            }));
            // Leaves time for a late close or for stray bytes behind the body to show up before
            // the checks.
            RunFor(50);
            EXPECT_FALSE(client.Closed());
        }
        const std::string& r = client.Received();
        const std::string header = HeaderOf(r);
        EXPECT_EQ(StatusLineOf(r), "HTTP/1.1 200 OK") << "an interim answer reached the client:\n" << r;
        // Finds an interim answer anywhere in the bytes, not just at the start, since their status
        // codes all begin with 1.
        EXPECT_EQ(Count(r, "HTTP/1.1 1"), 0u);
        EXPECT_EQ(HasField(header, "Transfer-Encoding"), !c.coding.empty()) << header;
        if (!c.coding.empty()) {
            EXPECT_TRUE(HasLine(header, "Transfer-Encoding: " + c.coding)) << header;
        }
        EXPECT_EQ(r.substr(header.size()), c.body);
        if (c.path == "/length")
            EXPECT_TRUE(HasLine(header, "Content-Length: 15")) << header;
        else
            EXPECT_FALSE(HasField(header, "Content-Length")) << header;
    }
    // The same origin to an HTTP/1.1 client: interim answers and chunked coding pass.
    const std::string r = Fetch(Get(origin.Authority(), "/chunked"));
    EXPECT_EQ(StatusLineOf(r), "HTTP/1.1 200 OK");
    EXPECT_TRUE(HasLine(HeaderOf(r), "Transfer-Encoding: chunked"));
    EXPECT_EQ(BodyOf(r), "hello world");
}

using RelayedFramingCache = CachingEngineTest;

TEST_F(RelayedFramingCache, BodiesRelayedUntilTheCloseOrDecodedAreStoredOnlyWhole)
{
    context.settings.HeadEnabled = false;
    const std::string body = PatternBody(300000);
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 70000) {
        const std::string part = body.substr(at, 70000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", part.size());
        chunked += std::string(size) + "\r\n" + part + "\r\n";
    }
    int gets = 0;
    TestOrigin origin([&](const ReceivedRequest& r) {
        ++gets;
        const std::string h = "HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nContent-Type: text/plain\r\n";
        if (r.RequestLine().find("/identity") != std::string::npos)
            return h + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\n" + body;
        // Removes the line end and 998 bytes of the last chunk, so 299,002 bytes of the body are
        // sent and no last chunk follows.
        if (r.RequestLine().find("/cut") != std::string::npos)
            return h + "Transfer-Encoding: chunked\r\n\r\n" + chunked.substr(0, chunked.size() - 1000); // then closes
        return h + "Transfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n";
    });
    origin.closeAfterAnswer = true;
    // The /cut case is asked for with HTTP/1.0, where the close also ends a good body. The client
    // can't tell the two apart, so the proxy itself has to notice that the chunks broke off.
    const struct {
        std::string path;
        std::string version; // of the first request
        bool stored;
    } cases[] = {
        {"/identity", "HTTP/1.1", true},
        {"/chunked", "HTTP/1.0", true},
        {"/cut", "HTTP/1.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        gets = 0;
        // The hit counter runs on through all cases, so each one compares with its value at the
        // start, while `gets` is set back to zero.
        const int hits = context.counters.CacheHitCount;
        TestClient first(port);
        ASSERT_TRUE(first.WaitConnected());
        first.Send(Get(origin.Authority(), c.path, c.version));
        ASSERT_TRUE(first.WaitClosed());
        const std::string relayed = first.Received().substr(HeaderOf(first.Received()).size());
        // The bodies are compared inside EXPECT_TRUE, so a failure prints their size and not
        // 300,000 bytes of text.
        EXPECT_TRUE(c.stored ? relayed == body : relayed.size() < body.size()) << relayed.size() << " bytes relayed";
        // The second time from the cache, with the length of the whole body; or from the origin.
        TestClient second(port);
        ASSERT_TRUE(second.WaitConnected());
        second.Send(Get(origin.Authority(), c.path));
        if (c.stored) {
            const std::string again = second.ReadResponse();
            EXPECT_TRUE(BodyOf(again) == body) << BodyOf(again).size() << " bytes from the cache";
            EXPECT_TRUE(HasLine(HeaderOf(again), "Content-Length: " + std::to_string(body.size()))) << HeaderOf(again);
        } else {
            EXPECT_TRUE(second.WaitClosed());
        }
        EXPECT_EQ(context.counters.CacheHitCount, hits + (c.stored ? 1 : 0));
        // One request means that the second client was served from the stored copy; two mean that
        // nothing usable was kept from the first.
        EXPECT_EQ(gets, c.stored ? 1 : 2);
    }
}

TEST_F(RelayedFramingCache, ABodyUntilTheCloseThatEndsInAResetIsNotStored)
{
    context.settings.HeadEnabled = false;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    int gets = 0;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket* s = server.nextPendingConnection();
        QObject::connect(s, &QIODevice::readyRead, s, [&gets, s] {
            s->readAll();
            // With neither a length nor a transfer coding, only the way the connection ends tells
            // whether this body is complete.
            const std::string answer = "HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n\r\n" + PatternBody(20000);
            s->write(answer.data(), static_cast<qint64>(answer.size()));
            s->flush();
            if (++gets == 1) {
                // A reset rather than an orderly close: the body did not end.
                const linger reset{1, 0};
                ::setsockopt(static_cast<int>(s->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                // With lingering on and a time of zero, closing the socket sends a reset and drops
                // what is still unsent. The proxy may therefore have received all, part or none of
                // the answer.
                s->abort();
            } else {
                s->disconnectFromHost();
            }
        });
    });
    const std::string authority = "127.0.0.1:" + std::to_string(server.serverPort());
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(Get(authority, "/reset"));
    EXPECT_TRUE(c.WaitClosed());
    // This answer ends in an orderly close and its content is not looked at. The request is made
    // to see whether it reaches the origin, which it would not if the broken body had been stored.
    Fetch(Get(authority, "/reset"));
    EXPECT_EQ(gets, 2);
    EXPECT_EQ(context.counters.CacheHitCount, 0);
}

} // namespace vp::test
