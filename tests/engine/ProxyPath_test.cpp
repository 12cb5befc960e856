// The proxy end to end over loopback: requests from a raw client through the engine to
// origins the tests start, and the answers back.
#include "tests/engine/EngineFixture.h"

#include <QElapsedTimer>
#include <QTcpServer>

namespace vp::test {

using ProxyPath = EngineTest;

namespace {

// Raw request text goes to the engine's port, and the checks look at both ends: what the client
// read back and what a scripted origin recorded. Get builds the usual absolute-form GET; its extra
// argument must consist of whole lines with their own CRLF, since the blank line that ends the
// header follows directly. Fetch serves single exchanges, while a TestClient is used where
// requests share a connection or its closing matters. Settings are changed in the context before a
// test sends its first request. The slow-client test uses a plain QTcpServer to control how the
// origin writes.
std::string Get(const std::string& authority, const std::string& path = "/", const std::string& extra = "")
{
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n" + extra + "\r\n";
}

} // namespace

TEST_F(ProxyPath, BodiesOfEverySizeArriveByteForByte)
{
    // An empty body, a single byte, 64 KiB and 10 MiB (10 << 20 = 10485760 bytes), so that both a
    // body with nothing to relay and one that takes many reads are covered.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{10} << 20}) {
        SCOPED_TRACE(size);
        const std::string body = PatternBody(size);
        TestOrigin origin([&](const ReceivedRequest&) { return Response("200 OK", body); });
        const std::string answer = Fetch(Get(origin.Authority()), "GET", 20000);
        EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 200 OK");
        // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both bodies on a
        // mismatch, up to 10 MiB each; the size is enough to tell a short body from a changed one.
        EXPECT_TRUE(BodyOf(answer) == body) << "body differs, " << BodyOf(answer).size() << " bytes";
    }
}

TEST_F(ProxyPath, OriginGetsOriginFormAndAHostLineThatMatchesTheUri)
{
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "x"); });
    // The Host line names another server: the URI wins.
    Fetch("GET http://" + origin.Authority() +
          "/a/b?c=1 HTTP/1.1\r\nHost: evil.invalid\r\nX-Forwarded-Host: "
          "nothing\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    ASSERT_EQ(origin.requests.size(), 1u);
    const std::string& h = origin.requests[0].header;
    EXPECT_EQ(origin.requests[0].RequestLine(), "GET /a/b?c=1 HTTP/1.1");
    // The expected value includes the origin's port, as the URI has it, and the CRLF on both sides
    // makes this match a whole line.
    EXPECT_NE(h.find("\r\nHost: " + origin.Authority() + "\r\n"), std::string::npos) << h;
    EXPECT_EQ(h.find("evil.invalid"), std::string::npos);
    // This field's name ends in "Host", so replacing the Host line by a plain text search would
    // damage it; it has to arrive unchanged.
    EXPECT_NE(h.find("\r\nX-Forwarded-Host: nothing\r\n"), std::string::npos);
    // These credentials are addressed to a proxy, so an origin reached directly must not see them.
    EXPECT_EQ(h.find("Proxy-Authorization"), std::string::npos);
}

TEST_F(ProxyPath, RequestsThatCannotBeForwardedGetAnAnswerOfTheProxy)
{
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "x"); });
    // Each request has its own reason to fail: the OPTIONS method, a scheme other than http, no
    // host in either the request line or a Host field, two Content-Length values that disagree (3
    // and 4), and a Transfer-Encoding that does not end in chunked and so gives the body no end.
    // The origin named in them is running, so a refusal cannot come from a failed connect.
    struct Case {
        std::string request;
        std::string status;
    } cases[] = {
        {"OPTIONS http://" + origin.Authority() + "/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 404 Not Found"},
        {"GET ftp://" + origin.Authority() + "/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"POST http://" + origin.Authority() + "/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "HTTP/1.0 400 Bad Request"},
        {"POST http://" + origin.Authority() + "/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.0 400 Bad Request"},
        // Addressed to the proxy itself: answered, not looped.
        {Get("127.0.0.1:" + std::to_string(port)), "HTTP/1.0 404 Not Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // A new client for each case, because the proxy closes the connection after these answers,
        // as the last check of the loop expects.
        TestClient client(port);
        ASSERT_TRUE(client.WaitConnected());
        client.Send(c.request);
        EXPECT_EQ(StatusLineOf(client.ReadResponse()), c.status);
        EXPECT_TRUE(client.WaitClosed());
    }
    // This has to come before the lower-case request below, which does reach the origin and makes
    // the count 1.
    EXPECT_TRUE(origin.requests.empty());
    // The lower-case method is not the OPTIONS the proxy refuses: it is forwarded.
    Fetch("options http://" + origin.Authority() + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(origin.requests.size(), 1u);
}

TEST_F(ProxyPath, PostWithExpectContinueRelaysTheInterimAnswerAndTheBody)
{
    TestOrigin origin([](const ReceivedRequest& r) { return Response("200 OK", std::to_string(r.body.size())); });
    const std::string body = PatternBody(1 << 20);
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send("POST http://" + origin.Authority() + "/upload HTTP/1.1\r\nHost: " + origin.Authority() +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
    // The body is held back until the interim answer is here. A proxy that waited for the whole
    // body before passing anything on would never get past this line.
    ASSERT_TRUE(RunUntil([&] { return c.Received().find("100 Continue") != std::string::npos; }));
    c.Send(body);
    const std::string answer = c.ReadResponse("POST", 10000);
    // The origin answers with the number of body bytes it got, here 1 << 20 = 1048576.
    EXPECT_EQ(BodyOf(answer), std::to_string(body.size()));
    ASSERT_EQ(origin.requests.size(), 1u);
    EXPECT_TRUE(origin.requests[0].body == body);
}

TEST_F(ProxyPath, HeadChunkedAndCloseDelimitedAnswersEndForTheClient)
{
    // The answer announces 1234 bytes that never follow, as is right for HEAD. A proxy that waited
    // for them would hang, and the same client connection could not carry the next two requests.
    TestOrigin head(
        [](const ReceivedRequest&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"); });
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send("HEAD http://" + head.Authority() + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(StatusLineOf(c.ReadResponse("HEAD")), "HTTP/1.1 200 OK");

    // The first chunk has an extension after its size and holds "hello"; the second has 6 bytes
    // because of the leading space in " world". The trailer field after the zero chunk must be
    // consumed without ending up in the body.
    TestOrigin chunked([](const ReceivedRequest&) {
        return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n");
    });
    c.Send(Get(chunked.Authority()));
    EXPECT_EQ(BodyOf(c.ReadResponse()), "hello world");

    // An HTTP/1.0 origin without Content-Length: the body ends with its close, and so
    // does the client's connection once everything is delivered.
    TestOrigin old([](const ReceivedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\nuntil close"); });
    old.closeAfterAnswer = true;
    c.Send(Get(old.Authority()));
    // Waiting for the close before reading the answer shows that the body was delivered ahead of
    // the close and not cut off by it.
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(BodyOf(c.ReadResponse()), "until close");
}

TEST_F(ProxyPath, KeptAliveConnectionSendsEachRequestToTheHostItNames)
{
    TestOrigin one([](const ReceivedRequest&) { return Response("200 OK", "one", {"Set-Cookie: a=1"}); });
    TestOrigin two([](const ReceivedRequest&) { return Response("200 OK", "two", {"Set-Cookie: b=2"}); });
    // With this set, Cookie is taken out of requests and Set-Cookie out of responses. Both origins
    // and both requests use them, so a rewrite done only for the first exchange would show in the
    // second.
    context.settings.DisableCookie = true;
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(Get(one.Authority(), "/", "Cookie: secret=1\r\n"));
    // The first answer is read to its end before the second request goes out, so the connection is
    // switched from one origin to the other between exchanges.
    const std::string first = c.ReadResponse();
    c.Send(Get(two.Authority(), "/", "Cookie: secret=2\r\n"));
    const std::string second = c.ReadResponse();
    EXPECT_EQ(BodyOf(first), "one");
    EXPECT_EQ(BodyOf(second), "two");
    ASSERT_EQ(one.requests.size(), 1u);
    ASSERT_EQ(two.requests.size(), 1u);
    // The rewriting applies to every request and response of the connection.
    EXPECT_EQ(two.requests[0].header.find("Cookie"), std::string::npos);
    EXPECT_EQ(HeaderOf(second).find("Set-Cookie"), std::string::npos);
    EXPECT_FALSE(c.Closed());
    // One entry for each request and each response: the second exchange is reported and counted
    // just like the first, although the client connection is the same.
    EXPECT_EQ(view.requestHeaders.size(), 2u);
    EXPECT_EQ(view.responseHeaders.size(), 2u);
    EXPECT_EQ(context.counters.RequestCount, 2);
}

TEST_F(ProxyPath, PipelinedRequestsAreAnsweredInOrder)
{
    // The origin numbers its answers as it gives them, so the suffixes #1 to #3 show the order in
    // which requests reached it, while the paths show the order in which the client got the
    // answers.
    int n = 0;
    TestOrigin origin(
        [&](const ReceivedRequest& r) { return Response("200 OK", r.RequestLine() + "#" + std::to_string(++n)); });
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    // All three go out in one Send, so /b and /c can already be waiting in the proxy while /a is
    // being answered; they must be neither lost nor taken for a body of /a.
    c.Send(Get(origin.Authority(), "/a") + Get(origin.Authority(), "/b") + Get(origin.Authority(), "/c"));
    EXPECT_EQ(BodyOf(c.ReadResponse()), "GET /a HTTP/1.1#1");
    EXPECT_EQ(BodyOf(c.ReadResponse()), "GET /b HTTP/1.1#2");
    EXPECT_EQ(BodyOf(c.ReadResponse()), "GET /c HTTP/1.1#3");
    EXPECT_EQ(origin.connections, 1); // one after the other on the one kept origin connection
}

TEST_F(ProxyPath, RequestSplitIntoOneBytePiecesIsForwardedOnce)
{
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "split"); });
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    const std::string request = Get(origin.Authority(), "/p", "User-Agent: t\r\n");
    for (char ch : request) {
        c.Send(std::string(1, ch));
        // Without the flush and the short run of the event loop, Qt could gather the bytes in its
        // write buffer and send them as one piece.
        c.Socket().flush();
        RunFor(1);
    }
    EXPECT_EQ(BodyOf(c.ReadResponse()), "split");
    EXPECT_EQ(origin.requests.size(), 1u);
}

TEST_F(ProxyPath, PrivacyRewritesApplyToRequestsAndResponses)
{
    context.settings.ForceReload = true;
    context.settings.HideUserAgent = true;
    context.settings.HideServer = true;
    context.settings.HideProxy = true;
    context.settings.LocalHostName = "myproxy";
    // The Location value contains "server:" inside a host name. Hiding the Server field must match
    // field names only, or this line would be rewritten too.
    TestOrigin origin([](const ReceivedRequest&) {
        return Response("200 OK", "x", {"Server: Apache", "Location: http://fileserver:8080/x", "Via: 1.1 other"});
    });
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    for (int k = 0; k < 2; ++k) {
        c.Send(Get(origin.Authority(), "/pragma:x", "User-Agent: Browser\r\nCache-Control: max-age=0\r\n"));
        const std::string h = HeaderOf(c.ReadResponse());
        EXPECT_NE(h.find("\r\nServer: Vesk Proxy Servers/6.0\r\n"), std::string::npos) << h;
        EXPECT_NE(h.find("\r\nLocation: http://fileserver:8080/x\r\n"), std::string::npos) << h;
        EXPECT_NE(h.find("\r\nVia: myproxy\r\n"), std::string::npos) << h;
    }
    ASSERT_EQ(origin.requests.size(), 2u);
    for (const ReceivedRequest& r : origin.requests) {
        EXPECT_EQ(r.RequestLine(), "GET /pragma:x HTTP/1.1");
        EXPECT_NE(r.header.find("\r\nUser-Agent: Vesk Proxy Server UA\r\n"), std::string::npos);
        EXPECT_NE(r.header.find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
        EXPECT_NE(r.header.find("\r\nPragma: no-cache\r\n"), std::string::npos);
    }
}

// Each hop keeps its own connection fields and says it passed the message on (RFC 9110
// sections 7.6.1 and 7.6.3), in both directions.
TEST_F(ProxyPath, ConnectionFieldsStayOnTheirHopAndEachMessageGetsTheProxysVia)
{
    // X-Origin-Hop is an ordinary field that belongs to this hop only because Connection names it.
    // X-End is named nowhere and has to pass.
    TestOrigin origin([](const ReceivedRequest&) {
        return Response("200 OK", "x",
                        {"Connection: keep-alive, X-Origin-Hop", "X-Origin-Hop: o", "Keep-Alive: timeout=5",
                         "Via: 1.0 upstream", "X-End: e"});
    });
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(Get(origin.Authority(), "/",
               "Connection: keep-alive, X-Client-Hop\r\nX-Client-Hop: c\r\nKeep-Alive: 300\r\n"
               "Proxy-Connection: keep-alive\r\nTE: trailers\r\nUpgrade: other/1\r\nX-End: e\r\n"));
    const std::string h = HeaderOf(c.ReadResponse());
    ASSERT_EQ(origin.requests.size(), 1u);
    // This reference is used only until the next request is sent, since that request adds to
    // origin.requests and could move the element.
    const std::string& forwarded = origin.requests[0].header;
    for (const char* name : {"Connection:", "X-Client-Hop", "Keep-Alive", "Proxy-Connection", "TE:", "Upgrade"})
        EXPECT_EQ(forwarded.find(name), std::string::npos) << name << " in\n" << forwarded;
    EXPECT_NE(forwarded.find("\r\nX-End: e\r\n"), std::string::npos) << forwarded;
    EXPECT_NE(forwarded.find("\r\nVia: 1.1 veskproxy\r\n"), std::string::npos) << forwarded;
    // The search is case-sensitive, so both spellings are needed: "Keep-Alive" finds the field and
    // "keep-alive" the value in the origin's Connection line. An HTTP/1.1 client needs neither, as
    // its connection persists by default.
    for (const char* name : {"X-Origin-Hop", "Keep-Alive", "keep-alive"})
        EXPECT_EQ(h.find(name), std::string::npos) << name << " in\n" << h;
    EXPECT_NE(h.find("\r\nX-End: e\r\n"), std::string::npos) << h;
    // A Via member goes after those of the hops before (section 7.6.3).
    const std::size_t before = h.find("\r\nVia: 1.0 upstream\r\n");
    EXPECT_NE(before, std::string::npos) << h;
    EXPECT_GT(h.find("\r\nVia: 1.1 veskproxy\r\n"), before) << h;
    // If the proxy's line were missing, find would return npos, the largest size_t, and the
    // comparison above would still pass; this check rules that out.
    EXPECT_NE(h.find("\r\nVia: 1.1 veskproxy\r\n"), std::string::npos) << h;
    // The connection still carries the next request.
    c.Send(Get(origin.Authority(), "/2", "Connection: close\r\n"));
    const std::string last = c.ReadResponse();
    EXPECT_NE(last.find("\r\nConnection: close\r\n"), std::string::npos) << last;
    EXPECT_TRUE(c.WaitClosed());
    // An HTTP/1.0 client keeps its connection only when the answer says so.
    TestClient old(port);
    ASSERT_TRUE(old.WaitConnected());
    old.Send("GET http://" + origin.Authority() + "/3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const std::string kept = old.ReadResponse();
    EXPECT_NE(kept.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << kept;
    // The version in Via is that of the message received: 1.0 for this client, 1.1 for the one
    // before.
    EXPECT_NE(origin.requests.back().header.find("\r\nVia: 1.0 veskproxy\r\n"), std::string::npos);
    old.Send("GET http://" + origin.Authority() + "/4 HTTP/1.0\r\n\r\n");
    // An answer here proves that the connection really stayed open after /3, and not just that the
    // header said so.
    EXPECT_EQ(BodyOf(old.ReadResponse()), "x");
}

// TRACE goes on while Max-Forwards lasts, one less at each hop; where it is used up the
// proxy answers itself with the request it received (RFC 9110 sections 7.6.2 and 9.3.8).
TEST_F(ProxyPath, TraceStopsWhereMaxForwardsRunsOut)
{
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "origin"); });
    // The text stops before the blank line, so that each use can add a Max-Forwards line, or none,
    // and then the final CRLF.
    const std::string trace = "TRACE http://" + origin.Authority() + "/t HTTP/1.1\r\nHost: " + origin.Authority() +
                              "\r\nProxy-Authorization: Basic dTpw\r\n";
    const std::string here = Fetch(trace + "Max-Forwards: 0\r\n\r\n", "TRACE");
    EXPECT_EQ(StatusLineOf(here), "HTTP/1.1 200 OK");
    EXPECT_NE(HeaderOf(here).find("\r\nContent-Type: message/http\r\n"), std::string::npos) << here;
    // rfind with position 0 tests only the start of the string, so this means "begins with". The
    // request line comes back in the absolute form the client sent.
    EXPECT_EQ(BodyOf(here).rfind("TRACE http://" + origin.Authority() + "/t HTTP/1.1\r\n", 0), 0u) << here;
    EXPECT_EQ(here.find("dTpw"), std::string::npos) << "credentials are not echoed";
    EXPECT_TRUE(origin.requests.empty());
    // 3 must become 2. The second number is too large for a 64-bit integer, so only a changed
    // value is asked for, not a particular one. Without the field nothing may be added.
    struct Case {
        std::string sent, forwarded;
    } cases[] = {{"Max-Forwards: 3\r\n", "\r\nMax-Forwards: 2\r\n"},
                 {"Max-Forwards: 99999999999999999999999\r\n", "\r\nMax-Forwards: "},
                 {"", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        EXPECT_EQ(BodyOf(Fetch(trace + c.sent + "\r\n", "TRACE")), "origin");
        const std::string& h = origin.requests.back().header;
        if (c.forwarded.empty())
            EXPECT_EQ(h.find("Max-Forwards"), std::string::npos) << h;
        else
            EXPECT_NE(h.find(c.forwarded), std::string::npos) << h;
        // The value as sent must be gone, which shows it was lowered and not just copied.
        // Searching for an empty string would match at position 0, so the case without the field
        // looks for its name instead.
        EXPECT_EQ(h.find(c.sent.empty() ? "\r\nMax-Forwards" : c.sent), std::string::npos) << h;
    }
}

TEST_F(ProxyPath, UnreachableOriginsEndTheClientConnection)
{
    // The two targets fail at different stages: nothing is expected to listen on this port, so the
    // connect is refused, while the other name fails at lookup, because .invalid is reserved and
    // never resolves.
    const int closedPort = FreePort();
    for (const std::string& authority :
         {"127.0.0.1:" + std::to_string(closedPort), std::string("no-such-host.invalid")}) {
        SCOPED_TRACE(authority);
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        c.Send(Get(authority));
        // Only the close is checked; the test says nothing about what the client is sent before
        // it.
        EXPECT_TRUE(c.WaitClosed(5000));
    }
}

TEST_F(ProxyPath, UpstreamProxyGetsTheAbsoluteFormAndTheCredentialsOnlyWithoutOwnAuthentication)
{
    TestOrigin upstream([](const ReceivedRequest&) { return Response("200 OK", "via upstream"); });
    // The requested host cannot be resolved, so an answer can only come by way of the upstream
    // proxy, which has to be given the full URI to know where the request is meant to go.
    context.settings.UseProxy = true;
    context.settings.UpstreamProxy = {"127.0.0.1", upstream.Port()};
    const std::string answer = Fetch(
        "GET http://origin.invalid/x HTTP/1.1\r\nHost: origin.invalid\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    EXPECT_EQ(BodyOf(answer), "via upstream");
    ASSERT_EQ(upstream.requests.size(), 1u);
    EXPECT_EQ(upstream.requests[0].RequestLine(), "GET http://origin.invalid/x HTTP/1.1");
    // The test sets up no authentication in this proxy, so the credentials are left for the next
    // one. An origin reached directly does not get them, as checked further up.
    EXPECT_NE(upstream.requests[0].header.find("Proxy-Authorization: Basic dTpw"), std::string::npos);
}

TEST_F(ProxyPath, ASlowClientSlowsTheOriginInsteadOfFillingMemory)
{
    // The origin streams 200 MiB as fast as TCP lets it; the client reads slowly.
    constexpr std::int64_t total = 200ll << 20;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::int64_t sent = 0;
    QTcpSocket* conn = nullptr;
    const std::string chunk(256 * 1024, 'z');
    // Writing stops once 1 MiB waits in Qt's buffer, so sent runs less than 1.25 MiB ahead of what
    // TCP has accepted and is a fair measure of the origin's progress. The total is exactly 800
    // chunks of 256 KiB, so the body matches its Content-Length.
    auto pump = [&] {
        while (conn && sent < total && conn->bytesToWrite() < 1 << 20) {
            conn->write(chunk.data(), static_cast<qint64>(chunk.size()));
            sent += static_cast<std::int64_t>(chunk.size());
        }
    };
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        conn = server.nextPendingConnection();
        QObject::connect(conn, &QIODevice::readyRead, conn, [&] {
            conn->readAll();
            const std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
            conn->write(h.data(), static_cast<qint64>(h.size()));
            pump();
        });
        // Resumes writing whenever TCP has taken some bytes; when the proxy stops reading, this
        // signal stops coming and sent stands still.
        QObject::connect(conn, &QIODevice::bytesWritten, conn, pump);
    });
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    // By default Qt reads whatever arrives into a buffer without limit, which would make this
    // client fast however seldom the test reads. With the limit, unread data stays in the kernel
    // and pushes back on the proxy.
    c.Socket().setReadBufferSize(64 * 1024);
    // Takes away any handler that would drain the socket as data comes in, which leaves the loop
    // below as the only reader.
    QObject::disconnect(&c.Socket(), &QIODevice::readyRead, nullptr, nullptr);
    const std::int64_t before = ResidentKiB();
    c.Send(Get("127.0.0.1:" + std::to_string(server.serverPort())));
    std::int64_t received = 0, peak = before;
    QElapsedTimer t;
    t.start();
    // Each round runs the event loop for 20 ms and then reads at most 64 KiB, so 4 seconds give
    // about 200 rounds and no more than some 12.5 MiB.
    while (t.elapsed() < 4000) {
        RunFor(20);
        received += c.Socket().read(64 * 1024).size();
        peak = std::max(peak, ResidentKiB());
    }
    EXPECT_GT(received, 0);
    // The limit is 100 MiB, far above what the client can read in that time, which leaves room for
    // the socket buffers along the way.
    EXPECT_LT(sent, total / 2) << "the origin was not slowed down";
    // ResidentKiB counts in KiB, so 64 * 1024 is 64 MiB. A proxy that took in the stream without
    // waiting for the client would go well past it.
    EXPECT_LT(peak - before, 64 * 1024) << "resident memory grew by " << (peak - before) << " KiB";
}

} // namespace vp::test

namespace vp::test {

// A bare LF, a bare CR and a space before the colon are read differently by different parsers: one
// sees a Proxy-Authorization field where another sees part of X's value or an unknown name. The
// proxy must refuse such a header and not repair it, since the next server might split it the
// other way.
TEST_F(ProxyPath, HeaderLinesThatOthersWouldSplitDifferentlyAreRefused)
{
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "x"); });
    for (const std::string& hidden :
         {std::string("X: y\nProxy-Authorization: Basic dTpw"), std::string("X: y\rProxy-Authorization: Basic dTpw"),
          std::string("Proxy-Authorization : Basic dTpw")}) {
        SCOPED_TRACE(hidden);
        const std::string answer =
            Fetch("GET http://" + origin.Authority() + "/ HTTP/1.1\r\nHost: x\r\n" + hidden + "\r\n\r\n");
        EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 400 Bad Request");
    }
    // A 400 to the client is not enough by itself; this shows that the request was not also passed
    // on.
    EXPECT_TRUE(origin.requests.empty());
}

} // namespace vp::test
