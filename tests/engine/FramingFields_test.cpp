// The framing fields and Host are meant for every recipient, never options of one connection:
// a request whose Connection names one is refused before any byte of it goes on, so a body
// can never reach a kept origin connection as the start of another client's request; an
// answer whose Connection names one reaches the client framed as it came.
#include "engine/AccessLog.h"
#include "tests/engine/EngineFixture.h"

namespace vp::test {

namespace {

// A request line and Host for `path` of `host`, by its absolute URI.
std::string Head(const std::string& method, const std::string& host, const std::string& path)
{
    return method + " http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
}

std::string Hex(std::size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[n % 16]);
        n /= 16;
    } while (n != 0);
    return out;
}

// The ways of hiding a second request in the body of a first one that were once forwarded
// without the framing field the body was read by.
struct Smuggling {
    const char* name;
    std::string connection; // the Connection field of the carrier
    bool chunked;           // the body is chunked; otherwise framed by Content-Length
};

const Smuggling smugglings[] = {
    {"Connection: Content-Length", "Content-Length", false},
    {"Connection: close, content-length", "close, content-length", false},
    {"Connection: Transfer-Encoding", "Transfer-Encoding", true},
    {"Connection: keep-alive, TRANSFER-ENCODING", "keep-alive, TRANSFER-ENCODING", true},
};

// A POST to /form of `host` whose body is a request for /slow.
std::string Carrier(const Smuggling& s, const std::string& host, bool absoluteInside)
{
    const std::string hidden =
        "GET " + (absoluteInside ? "http://" + host : std::string()) + "/slow HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    std::string request = Head("POST", host, "/form") + "Connection: " + s.connection + "\r\n";
    if (s.chunked)
        return request + "Transfer-Encoding: chunked\r\n\r\n" + Hex(hidden.size()) + "\r\n" + hidden + "\r\n0\r\n\r\n";
    return request + "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden;
}

// What an origin (or an upstream proxy) answers: the form at once, the page of an account by
// the session it names, and anything else (the hidden request, or chunk lines read as a
// request) late, so that a client sent to the same connection meanwhile would get it.
std::string Site(const ReceivedRequest& r)
{
    const std::string line = r.RequestLine();
    if (line.rfind("POST ", 0) == 0)
        return Response("200 OK", "form");
    if (line.find("/account ") != std::string::npos) {
        const std::size_t cookie = r.header.find("\r\nCookie: ");
        const std::string session = cookie == std::string::npos
                                        ? "none"
                                        : r.header.substr(cookie + 10, r.header.find("\r\n", cookie + 2) - cookie - 10);
        return Response("200 OK", "account of " + session + " by " + line);
    }
    return Response("200 OK", "smuggled: " + line);
}

int LateUnlessAsked(const ReceivedRequest& r)
{
    const std::string line = r.RequestLine();
    return line.rfind("POST ", 0) == 0 || line.find("/account ") != std::string::npos ? 0 : 400;
}

} // namespace

class FramingFields : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        view.keepFinished = true;
    }

    // Eight carriers of `s` at once, each on a connection of its own, then eight victims on
    // other connections asking for their accounts while the origin connections of the carriers
    // wait in the pools of whichever loops took them: every victim gets its own page, and
    // nothing hidden in a carrier's body reaches `server`.
    void ExpectVictimsServed(TestOrigin& server, const Smuggling& s, const std::string& site, const std::string& bank,
                             bool absoluteInside)
    {
        constexpr int pairs = 8;
        std::vector<std::unique_ptr<TestClient>> carriers, victims;
        for (int k = 0; k < pairs; ++k) {
            carriers.push_back(std::make_unique<TestClient>(port));
            ASSERT_TRUE(carriers.back()->WaitConnected());
            carriers.back()->Send(Carrier(s, site, absoluteInside));
        }
        for (auto& carrier : carriers) {
            const std::string answer = carrier->ReadResponse("POST");
            EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 400 Bad Request") << answer;
        }
        for (int k = 0; k < pairs; ++k) {
            victims.push_back(std::make_unique<TestClient>(port));
            ASSERT_TRUE(victims.back()->WaitConnected());
            victims.back()->Send(Head("GET", bank, "/account") + "Cookie: victim-" + std::to_string(k) + "\r\n\r\n");
        }
        const std::string asked = absoluteInside ? "GET http://" + bank + "/account HTTP/1.1" : "GET /account HTTP/1.1";
        for (int k = 0; k < pairs; ++k)
            EXPECT_EQ(BodyOf(victims[static_cast<std::size_t>(k)]->ReadResponse()),
                      "account of victim-" + std::to_string(k) + " by " + asked);
        for (const ReceivedRequest& r : server.requests)
            EXPECT_NE(r.RequestLine().find("/account "), std::string::npos) << "forwarded: " << r.header << r.body;
    }
};

// The refusal is said as every bad request's is: 400 and the close, the log line, the
// request's record and the access log, and nothing reaches the origin.
TEST_F(FramingFields, AConnectionNamingAFramingFieldOrHostIsRefused)
{
    AccessLog log(app.File("access.log"));
    engine->SetAccessLog(&log);
    TestOrigin origin(Site);
    const std::string a = origin.Authority();
    const struct {
        std::string connection;
        std::string named;
        std::string rest; // the framing and body behind the Connection line
    } cases[] = {
        {"Content-Length", "Content-Length", "Content-Length: 3\r\n\r\nabc"},
        {"close, content-length", "Content-Length", "Content-Length: 3\r\n\r\nabc"},
        {"keep-alive,Transfer-Encoding", "Transfer-Encoding",
         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"x-a, host", "Host", "Content-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection);
        const std::size_t records = view.finished.size();
        ResettingClient client(port);
        ASSERT_TRUE(client.WaitConnected());
        client.Send(Head("POST", a, "/form") + "Connection: " + c.connection + "\r\n" + c.rest);
        EXPECT_EQ(StatusLineOf(client.ReadResponse("POST")), "HTTP/1.0 400 Bad Request");
        EXPECT_TRUE(client.WaitClosed());
        ASSERT_TRUE(RunUntil([&] { return view.finished.size() == records + 1; }));
        const std::string decision =
            "refused: bad request: the Connection field names " + c.named + ", which is no connection option";
        EXPECT_EQ(view.finished.back().cacheDecision, decision);
        EXPECT_TRUE(view.Logged("Request from 127.0.0.1 " + decision));
    }
    log.Flush();
    const std::string lines = ReadFile(app.File("access.log"));
    std::size_t refused = 0;
    for (std::size_t at = lines.find(" NONE/400 "); at != std::string::npos; at = lines.find(" NONE/400 ", at + 1))
        ++refused;
    EXPECT_EQ(refused, std::size(cases)) << lines;
    EXPECT_EQ(origin.connections, 0);
}

TEST_F(FramingFields, NoBodyOfOneClientAnswersAnotherOnAKeptOriginConnection)
{
    TestOrigin origin(Site);
    origin.answerDelayMs = LateUnlessAsked;
    for (const Smuggling& s : smugglings) {
        SCOPED_TRACE(s.name);
        ExpectVictimsServed(origin, s, origin.Authority(), origin.Authority(), false);
    }
}

// Through an upstream proxy every site shares its connections: a body hidden for one site
// would answer the victim of another.
TEST_F(FramingFields, NoBodyOfOneClientAnswersAnotherThroughAnUpstreamProxy)
{
    TestOrigin upstream(Site);
    upstream.answerDelayMs = LateUnlessAsked;
    context.settings.UseProxy = true;
    context.settings.UpstreamProxy = {"127.0.0.1", upstream.Port()};
    for (const Smuggling& s : smugglings) {
        SCOPED_TRACE(s.name);
        ExpectVictimsServed(upstream, s, "attacker.invalid", "bank.invalid", true);
    }
}

// In an answer those names are no connection options: the client gets the framing the origin
// sent, and the next answer on its connection is its own.
TEST_F(FramingFields, AnAnswerWhoseConnectionNamesItsFramingKeepsIt)
{
    const struct {
        const char* name;
        std::string answer;
        const char* framing; // the field line the client must get
    } cases[] = {
        {"Content-Length", "HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 5\r\n\r\nhello",
         "Content-Length: 5"},
        {"Transfer-Encoding",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive, transfer-encoding\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
         "Transfer-Encoding: chunked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestOrigin origin([&](const ReceivedRequest& r) {
            return r.RequestLine().find("/next") != std::string::npos ? Response("200 OK", "next") : c.answer;
        });
        TestClient client(port);
        ASSERT_TRUE(client.WaitConnected());
        client.Send(Head("GET", origin.Authority(), "/framed") + "\r\n");
        ASSERT_TRUE(RunUntil([&] { return client.Received().find("\r\n\r\n") != std::string::npos; }));
        EXPECT_NE(HeaderOf(client.Received()).find("\r\n" + std::string(c.framing) + "\r\n"), std::string::npos)
            << client.Received();
        EXPECT_EQ(BodyOf(client.ReadResponse("GET", 2000)), "hello");
        client.Send(Head("GET", origin.Authority(), "/next") + "\r\n");
        EXPECT_EQ(BodyOf(client.ReadResponse()), "next");
        EXPECT_FALSE(client.Closed());
    }
}

} // namespace vp::test
