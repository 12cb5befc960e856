// What a request must be before the proxy forwards it, over loopback: the forms of its target,
// its line ends, field names, version and framing, the size of its header, and methods
// compared case-sensitively. The cache key comes from the same reading of the target as the
// destination, and user information in a URI is never forwarded, stored, logged or shown.
#include "engine/AccessLog.h"
#include "tests/engine/EngineFixture.h"

#include <QElapsedTimer>
#include <filesystem>

namespace vp::test {

namespace {

// A header of exactly `size` bytes, its empty line included.
std::string HeaderOfSize(const std::string& authority, std::size_t size)
{
    const std::string head = "GET http://" + authority + "/big HTTP/1.1\r\nHost: " + authority + "\r\nX-Pad: ";
    const std::string tail = "\r\n\r\n";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Every file and folder name below `root`, one per line.
std::string NamesBelow(const std::string& root)
{
    std::string names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        names += entry.path().string() + "\n";
    return names;
}

} // namespace

class RequestChecks : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        view.keepFinished = true;
    }
};

TEST_F(RequestChecks, MalformedRequestsAreRefusedAtOnceAndWellFormedOnesForwarded)
{
    TestOrigin origin([](const ReceivedRequest& r) { return Response("200 OK", "served " + r.RequestLine()); });
    const std::string a = origin.Authority();
    const std::string get = "GET http://" + a + "/ HTTP/1.1\r\nHost: " + a + "\r\n";
    const std::string prefix = a.substr(0, a.size() - 1); // "127.0.0.1:808" for an origin on 8081
    struct Case {
        const char* name;
        std::string request;
        std::string status;    // the status line of the answer
        std::string forwarded; // the request line the origin got; empty when nothing reaches it
        std::size_t split = 0; // when not 0: sent in two writes, split there
    } cases[] = {
        // Targets (RFC 9112 section 3.2).
        {"origin form not beginning with /",
         "GET " + a.substr(a.size() - 1) + "/y HTTP/1.1\r\nHost: " + prefix + "\r\n\r\n", "HTTP/1.0 400 Bad Request",
         ""},
        {"origin form naming a longer host", "GET 0/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.0 400 Bad Request", ""},
        {"a scheme other than http", "GET ftp://" + a + "/ HTTP/1.1\r\nHost: " + a + "\r\n\r\n",
         "HTTP/1.0 400 Bad Request", ""},
        {"https in the absolute form", "GET https://" + a + "/ HTTP/1.1\r\nHost: " + a + "\r\n\r\n",
         "HTTP/1.0 400 Bad Request", ""},
        {"an absolute URI without a host", "GET http:///x HTTP/1.1\r\nHost: " + a + "\r\n\r\n",
         "HTTP/1.0 400 Bad Request", ""},
        {"user information and no host", "GET http://alice@/x HTTP/1.1\r\nHost: " + a + "\r\n\r\n",
         "HTTP/1.0 400 Bad Request", ""},
        {"a fragment", "GET http://" + a + "/x#top HTTP/1.1\r\nHost: " + a + "\r\n\r\n", "HTTP/1.0 400 Bad Request",
         ""},
        {"a path in the Host line", "GET /x HTTP/1.1\r\nHost: " + a + "/evil\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
        {"two Host lines", "GET /x HTTP/1.1\r\nHost: " + a + "\r\nHost: 127.0.0.2\r\n\r\n", "HTTP/1.0 400 Bad Request",
         ""},
        // Line ends (RFC 9112 section 2.2): never a wait for a header end that cannot come.
        {"bare LF line ends", "GET http://" + a + "/ HTTP/1.1\nHost: " + a + "\n\n", "HTTP/1.0 400 Bad Request", ""},
        {"a bare LF behind the request line", "GET http://" + a + "/ HTTP/1.1\nHost: " + a + "\r\n\r\n",
         "HTTP/1.0 400 Bad Request", ""},
        {"a bare CR inside the header", get + "X-A: 1\rX-B: 2\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
        // Request line and field names (RFC 9110 section 5.6.2, RFC 9112 sections 3 and 5).
        {"a method with a separator", "G(T http://" + a + "/ HTTP/1.1\r\nHost: " + a + "\r\n\r\n",
         "HTTP/1.0 400 Bad Request", ""},
        {"version 2.0", "GET http://" + a + "/ HTTP/2.0\r\nHost: " + a + "\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
        {"a NUL in a header name", get + std::string("X-A\0B: 1\r\n\r\n", 12), "HTTP/1.0 400 Bad Request", ""},
        {"a blank in a header name", get + "X A: 1\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
        {"a blank before the colon", get + "X-A : 1\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
        {"a separator in a header name", get + "X(A): 1\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
        {"a byte beyond ASCII in a header name", get + "X-\xE9: 1\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
        {"a header line without a colon", get + "just text\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
        {"a folded header line", get + "X-A: 1\r\n continued\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
        {"a NUL in a header value", get + std::string("X-A: 1\0 2\r\n\r\n", 13), "HTTP/1.0 400 Bad Request", ""},
        // Framing (RFC 9112 section 6.1).
        {"HTTP/1.0 with Transfer-Encoding",
         "POST http://" + a + "/ HTTP/1.0\r\nHost: " + a +
             "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.0 400 Bad Request", ""},
        {"HTTP/1.0 with Transfer-Encoding and Content-Length",
         "POST http://" + a + "/ HTTP/1.0\r\nHost: " + a +
             "\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.0 400 Bad Request", ""},
        // The size of the header.
        {"a header of 64 KiB and one byte", HeaderOfSize(a, 65537), "HTTP/1.0 431 Request Header Fields Too Large", ""},
        {"the same in two writes", HeaderOfSize(a, 65537), "HTTP/1.0 431 Request Header Fields Too Large", "", 40000},
        // What passes.
        {"a header of exactly 64 KiB", HeaderOfSize(a, 65536), "HTTP/1.1 200 OK", "GET /big HTTP/1.1"},
        {"every token character in a name", get + "!#$%&'*+-.^_`|~09azAZ: v\r\n\r\n", "HTTP/1.1 200 OK",
         "GET / HTTP/1.1"},
        {"HTTP/1.0 with Content-Length",
         "POST http://" + a + "/p HTTP/1.0\r\nHost: " + a + "\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 OK",
         "POST /p HTTP/1.0"},
        {"a lower-case method is another method, forwarded as written",
         "get http://" + a + "/x HTTP/1.1\r\nHost: " + a + "\r\n\r\n", "HTTP/1.1 200 OK", "get /x HTTP/1.1"},
        {"user information is dropped", "GET http://alice:secret@" + a + "/u HTTP/1.1\r\nHost: " + a + "\r\n\r\n",
         "HTTP/1.1 200 OK", "GET /u HTTP/1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = origin.requests.size();
        const std::size_t records = view.finished.size();
        QElapsedTimer timer;
        timer.start();
        ResettingClient client(port);
        ASSERT_TRUE(client.WaitConnected());
        if (c.split) {
            client.Send(c.request.substr(0, c.split));
            RunFor(50);
            client.Send(c.request.substr(c.split));
        } else {
            client.Send(c.request);
        }
        const std::string method = c.request.substr(0, c.request.find(' '));
        EXPECT_EQ(StatusLineOf(client.ReadResponse(method)), c.status);
        if (c.forwarded.empty()) {
            EXPECT_TRUE(client.WaitClosed());
            EXPECT_LT(timer.elapsed(), 2000) << "answered only after a wait";
            EXPECT_EQ(origin.requests.size(), before);
            ASSERT_TRUE(RunUntil([&] { return view.finished.size() == records + 1; }));
            EXPECT_EQ(view.finished.back().cacheDecision.rfind("refused: ", 0), 0u)
                << view.finished.back().cacheDecision;
        } else {
            ASSERT_EQ(origin.requests.size(), before + 1);
            EXPECT_EQ(origin.requests.back().RequestLine(), c.forwarded);
            EXPECT_EQ(origin.requests.back().header.find("secret"), std::string::npos);
        }
    }
}

// Content-Length beside Transfer-Encoding may be a smuggling attempt: the chunked coding
// decides, the length is not forwarded, and the connection ends after the answer (RFC 9112
// section 6.3, item 3), so no byte behind the chunked body is ever read as a request.
TEST_F(RequestChecks, ARequestWithBothLengthsEndsItsConnectionAfterTheAnswer)
{
    TestOrigin origin([](const ReceivedRequest& r) { return Response("200 OK", "got " + r.body); });
    const std::string a = origin.Authority();
    TestClient client(port);
    ASSERT_TRUE(client.WaitConnected());
    client.Send("POST http://" + a + "/p HTTP/1.1\r\nHost: " + a +
                "\r\nContent-Length: 30\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                "GET http://" +
                a + "/smuggled HTTP/1.1\r\nHost: " + a + "\r\n\r\n");
    const std::string answer = client.ReadResponse("POST");
    EXPECT_EQ(BodyOf(answer), "got abc");
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(client.WaitClosed());
    ASSERT_EQ(origin.requests.size(), 1u);
    EXPECT_EQ(origin.requests[0].header.find("Content-Length"), std::string::npos) << origin.requests[0].header;
}

// A chunked request body that breaks its coding is a bad request (RFC 9112 section 7.1),
// whether the broken chunk comes with the header or after it has gone on: the client gets 400
// at once, not a connection that waits for the body time limit.
TEST_F(RequestChecks, ABrokenChunkedRequestBodyGets400AndTheConnectionEnds)
{
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "x"); });
    const std::string a = origin.Authority();
    const std::string head =
        "POST http://" + a + "/p HTTP/1.1\r\nHost: " + a + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string chunk : {"zz\r\nabc\r\n0\r\n\r\n", "fffffffffffffffffffffff\r\nabc\r\n0\r\n\r\n"}) {
        for (const bool later : {false, true}) {
            SCOPED_TRACE(chunk + (later ? " in a later write" : " with the header"));
            QElapsedTimer timer;
            timer.start();
            TestClient client(port);
            ASSERT_TRUE(client.WaitConnected());
            if (later) {
                client.Send(head);
                RunFor(100);
                client.Send(chunk);
            } else {
                client.Send(head + chunk);
            }
            EXPECT_EQ(StatusLineOf(client.ReadResponse("POST")), "HTTP/1.0 400 Bad Request");
            EXPECT_TRUE(client.WaitClosed());
            EXPECT_LT(timer.elapsed(), 2000);
        }
    }
    EXPECT_TRUE(origin.requests.empty());
}

TEST_F(RequestChecks, TheConnectionLimitAndAForbiddenTunnelPortSayWhyInTheAnswerTheLogAndTheRecord)
{
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "x"); });
    context.settings.TunnelPorts = "443";
    context.settings.MaximumConnection = 1;
    struct Case {
        const char* name;
        bool overTheLimit; // a second connection while one is open
        std::string request;
        std::string body;     // of the 403
        std::string decision; // of the record, and in the log
    } cases[] = {
        {"a tunnel to a port not listed", false,
         "CONNECT " + origin.Authority() + " HTTP/1.1\r\nHost: " + origin.Authority() + "\r\n\r\n",
         "Error Access denied, tunnels to port " + std::to_string(origin.Port()) + " are not allowed.",
         "refused: port not allowed: tunnels to port " + std::to_string(origin.Port()) + " are not in TunnelPorts"},
        {"the connection limit", true,
         "GET http://" + origin.Authority() + "/ HTTP/1.1\r\nHost: " + origin.Authority() + "\r\n\r\n",
         "Error Access denied, Connection limit reached.",
         "refused: connection limit: MaximumConnection (1) connections were open when it came"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ResettingClient> first;
        if (c.overTheLimit) {
            first = std::make_unique<ResettingClient>(port);
            ASSERT_TRUE(first->WaitConnected());
            ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 1; }));
        }
        const std::size_t before = view.finished.size();
        ResettingClient client(port);
        ASSERT_TRUE(client.WaitConnected());
        client.Send(c.request);
        const std::string answer = client.ReadResponse();
        EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 403 Forbidden");
        EXPECT_EQ(BodyOf(answer), c.body);
        EXPECT_TRUE(client.WaitClosed());
        ASSERT_TRUE(RunUntil([&] { return view.finished.size() == before + 1; }));
        EXPECT_EQ(view.finished.back().cacheDecision, c.decision);
        EXPECT_EQ(view.finished.back().ResultCode(), "TCP_DENIED");
        EXPECT_TRUE(view.Logged("Request from 127.0.0.1 " + c.decision));
    }
    EXPECT_EQ(origin.connections, 0);
}

using CachingRequestChecks = CachingEngineTest;

TEST_F(CachingRequestChecks, TheKeyAndTheDestinationComeFromOneReadingOfTheTarget)
{
    int served = 0;
    TestOrigin origin([&](const ReceivedRequest& r) {
        ++served;
        return Response("200 OK", "body of " + r.RequestLine(), {"Cache-Control: max-age=600", "ETag: \"e\""});
    });
    const std::string a = origin.Authority();
    // Targets that once were filed under another host's key, or that name no host of their own.
    for (const std::string& request :
         {"GET " + a.substr(a.size() - 1) + "/y HTTP/1.1\r\nHost: " + a.substr(0, a.size() - 1) + "\r\n\r\n",
          std::string("GET 0/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
          "GET y HTTP/1.1\r\nHost: " + a + "\r\n\r\n"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(StatusLineOf(Fetch(request)), "HTTP/1.0 400 Bad Request");
    }
    EXPECT_EQ(origin.connections, 0);
    EXPECT_TRUE(context.cache->Cache_Rows().empty());

    // The origin form, with the default port spelled out and a port with a leading zero, is
    // stored under the key of the host and port it went to, and the absolute form finds it.
    const std::string zeroPort = "127.0.0.1:0" + std::to_string(origin.Port());
    EXPECT_EQ(BodyOf(Fetch("GET /y HTTP/1.1\r\nHost: " + zeroPort + "\r\n\r\n")), "body of GET /y HTTP/1.1");
    ASSERT_EQ(context.cache->Cache_Rows().size(), 1u);
    EXPECT_EQ(context.cache->Cache_Rows()[0].Resource, a + "/y");
    context.settings.HeadEnabled = false;
    EXPECT_EQ(BodyOf(Fetch("GET http://" + a + "/y HTTP/1.1\r\nHost: " + a + "\r\n\r\n")), "body of GET /y HTTP/1.1");
    EXPECT_EQ(served, 1);
    EXPECT_EQ(context.counters.CacheHitCount, 1);
}

TEST_F(CachingRequestChecks, ALowerCaseGetIsNeverStoredNorAnsweredFromACopy)
{
    context.settings.HeadEnabled = false;
    std::vector<std::string> lines;
    TestOrigin origin([&](const ReceivedRequest& r) {
        lines.push_back(r.RequestLine());
        return Response("200 OK", "fresh " + std::to_string(lines.size()), {"Cache-Control: max-age=600"});
    });
    const std::string a = origin.Authority();
    auto fetch = [&](const std::string& method) {
        return BodyOf(Fetch(method + " http://" + a + "/m HTTP/1.1\r\nHost: " + a + "\r\n\r\n", method));
    };
    EXPECT_EQ(fetch("get"), "fresh 1");
    EXPECT_TRUE(context.cache->Cache_Rows().empty());
    EXPECT_EQ(fetch("GET"), "fresh 2"); // nothing was stored for it
    EXPECT_EQ(fetch("GET"), "fresh 2"); // now from the cache
    EXPECT_EQ(fetch("get"), "fresh 3"); // never from the copy of GET
    EXPECT_EQ(lines, (std::vector<std::string>{"get /m HTTP/1.1", "GET /m HTTP/1.1", "get /m HTTP/1.1"}));
}

TEST_F(CachingRequestChecks, UserInformationIsNeverForwardedStoredLoggedOrShown)
{
    view.keepFinished = true;
    AccessLog log(app.File("access.log"));
    engine->SetAccessLog(&log);
    TestOrigin origin([](const ReceivedRequest& r) {
        return Response("200 OK", "for " + r.RequestLine(), {"Cache-Control: max-age=600", "ETag: \"u\""});
    });
    TestOrigin upstream([](const ReceivedRequest& r) { return Response("200 OK", "upstream " + r.RequestLine()); });
    const std::string a = origin.Authority();
    const std::string request =
        "GET http://alice:secret@" + a + "/private/page HTTP/1.1\r\nHost: " + a + "\r\nX-Note: kept\r\n\r\n";
    EXPECT_EQ(BodyOf(Fetch(request)), "for GET /private/page HTTP/1.1");
    ASSERT_EQ(origin.requests.size(), 1u);
    EXPECT_NE(origin.requests[0].header.find("\r\nHost: " + a + "\r\n"), std::string::npos);

    // Towards an upstream proxy the absolute URI goes on without it too.
    context.settings.UseProxy = true;
    context.settings.UpstreamProxy = CProxy{"127.0.0.1", upstream.Port()};
    context.settings.CacheEnabled = false;
    EXPECT_EQ(BodyOf(Fetch("GET http://bob:hunter2@" + a + "/up HTTP/1.1\r\nHost: " + a + "\r\n\r\n")),
              "upstream GET http://" + a + "/up HTTP/1.1");
    log.Flush();

    ASSERT_EQ(context.cache->Cache_Rows().size(), 1u);
    EXPECT_EQ(context.cache->Cache_Rows()[0].Resource, a + "/private/page");
    ASSERT_EQ(view.finished.size(), 2u);
    EXPECT_EQ(view.finished[0].url, "http://" + a + "/private/page");
    EXPECT_EQ(view.finished[1].url, "http://" + a + "/up");
    std::string everything = ReadFile(app.File("access.log")) + NamesBelow(app.Path());
    for (const ReceivedRequest& r : origin.requests)
        everything += r.header;
    for (const ReceivedRequest& r : upstream.requests)
        everything += r.header;
    for (const Transaction& t : view.finished)
        everything += t.url + t.clientRequestHeader + t.originRequestHeader + t.cacheDecision;
    for (const auto* shown : {&view.log, &view.requestHeaders, &view.resources})
        for (const std::string& line : *shown)
            everything += line;
    for (const CacheRow& row : context.cache->Cache_Rows())
        everything += row.Resource + row.RW_Path + row.RW_Name + row.Response_Header;
    for (const char* secret : {"alice", "secret", "bob", "hunter2", "@"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(everything.find(secret), std::string::npos) << everything;
    }
    EXPECT_NE(view.finished[0].clientRequestHeader.find("GET http://" + a + "/private/page HTTP/1.1\r\n"),
              std::string::npos);
}

} // namespace vp::test
