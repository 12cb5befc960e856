// Basic proxy authentication over loopback: the 407 answer on a connection that stays
// open, credentials checked for every request of a connection, the scheme and colon rules, the clients of the proxy's
// own machine, the Authorized mark of the statistics, credentials kept from the origin, a real curl, and the user list
// across a restart.
#include "config/Configuration.h"
#include "engine/Startup.h"
#include "http/Credentials.h"
#include "http/HttpDate.h"
#include "http/Text.h"
#include "platform/System.h"
#include "tests/engine/EngineFixture.h"
#include "users/Base64.h"
#include "users/Scramble.h"
#include "users/UserFile.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <iterator>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>

namespace vp::test {

namespace {

constexpr const char* ProxyName = "Gatekeeper Test/2.5";

std::string Credentials(const std::string& name, const std::string& password)
{
    return Base64Encode(name + ":" + password);
}

std::string AuthLine(const std::string& name, const std::string& password)
{
    return "Proxy-Authorization: Basic " + Credentials(name, password) + "\r\n";
}

std::string Get(const std::string& authority, const std::string& path, const std::string& extra = "")
{
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n" + extra + "\r\n";
}

// The value of the first "Date" line of an answer; empty when there is none.
std::string DateOf(const std::string& answer)
{
    const std::size_t at = answer.find("\r\nDate: ");
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + 8;
    return answer.substr(from, answer.find("\r\n", from) - from);
}

// The answer the proxy owes a client that has not proved who it is, with the Date it carries.
std::string Expected407(const std::string& date)
{
    return std::string("HTTP/1.0 407 Proxy authentication required\r\n"
                       "Proxy-Authenticate: Basic realm=\"Hollin Proxy Server\"\r\n"
                       "Server: ") +
           ProxyName +
           "\r\n"
           "Content-type: text/html\r\n"
           "Date: " +
           date +
           "\r\n"
           "Content-Length: 45\r\n"
           "Proxy-Connection: Keep-Alive\r\n"
           "\r\n"
           "Error Access denied, authentication required.";
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A port free on every address, as the engine listens on all of them (a port free on
// 127.0.0.1 alone may be held on 127.0.0.2 by a client socket).
int PortFreeEverywhere()
{
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}

// An origin that names the request line it answers, so every answer tells which request it belongs to.
TestOrigin::Responder Echo()
{
    return [](const ReceivedRequest& r) { return Response("200 OK", "served " + r.RequestLine()); };
}

} // namespace

class Authentication : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        if (HasFatalFailure())
            return;
        context.settings.UseAuthentication = true;
        context.settings.VeskProxyName = ProxyName;
        AddUserEntry(context.UserList, Credentials("alice", "s3cret"));
        AddUserEntry(context.UserList, Credentials("bob", "pa:ss word")); // a colon in the password
        engine->SettingsChanged();
    }

    std::optional<Cconnection> Stats(const std::string& address) const { return context.ConnectionStats.Item(address); }
};

TEST_F(Authentication, UnknownClientGetsThe407ByteForByteAndTheSameConnectionIsThenServed)
{
    TestOrigin origin(Echo());
    ResettingClient c(port, "127.0.0.2");
    ASSERT_TRUE(c.WaitConnected());

    const std::int64_t before = platform::UtcNowSeconds();
    c.Send(Get(origin.Authority(), "/first"));
    const std::string refused = c.ReadResponse();
    const std::int64_t after = platform::UtcNowSeconds();
    const std::string date = DateOf(refused);
    EXPECT_EQ(refused, Expected407(date));
    const DateTime when = Gmt_Date_Parse(date);
    EXPECT_EQ(HttpDate(when), date) << "not the fixed-length GMT form";
    EXPECT_GE(when.seconds, before);
    EXPECT_LE(when.seconds, after);
    EXPECT_TRUE(origin.requests.empty());
    EXPECT_FALSE(Stats("127.0.0.2").has_value()) << "a refused request is not counted";
    bool shown = false;
    const std::string box = ShownHeader(refused); // the challenge's field names hold AUTH
    for (const std::string& text : view.responseHeaders)
        shown = shown || (text.rfind("Socket ", 0) == 0 && text.size() >= box.size() &&
                          text.compare(text.size() - box.size(), box.size(), box) == 0);
    EXPECT_TRUE(shown) << "the 407 answer is shown in the response header box";

    // The connection stays open and nothing more arrives on it.
    RunFor(300);
    EXPECT_FALSE(c.Closed());
    EXPECT_TRUE(c.Received().empty());

    // The same connection proves who it is and is served; a later request without credentials
    // is refused again: every request is checked, not the connection.
    c.Send(Get(origin.Authority(), "/second", AuthLine("alice", "s3cret")));
    const std::string served = c.ReadResponse();
    EXPECT_EQ(StatusLineOf(served), "HTTP/1.1 200 OK");
    EXPECT_EQ(BodyOf(served), "served GET /second HTTP/1.1");
    c.Send(Get(origin.Authority(), "/third"));
    EXPECT_EQ(StatusLineOf(c.ReadResponse()), "HTTP/1.0 407 Proxy authentication required");
    c.Send(Get(origin.Authority(), "/fourth", AuthLine("bob", "pa:ss word")));
    EXPECT_EQ(BodyOf(c.ReadResponse()), "served GET /fourth HTTP/1.1");
    EXPECT_FALSE(c.Closed());
    ASSERT_EQ(origin.requests.size(), 2u);
    ASSERT_TRUE(Stats("127.0.0.2").has_value());
    EXPECT_EQ(Stats("127.0.0.2")->Stat_Connect_Count, 2);
}

TEST_F(Authentication, ATunnelIsOpenedOnlyOnceTheConnectionHasProvedWhoItIs)
{
    TestOrigin origin(Echo());
    context.settings.TunnelPorts = "443," + std::to_string(origin.Port());
    const std::string connect = "CONNECT " + origin.Authority() + " HTTP/1.1\r\nHost: " + origin.Authority() + "\r\n";
    ResettingClient c(port, "127.0.0.2");
    ASSERT_TRUE(c.WaitConnected());
    c.Send(connect + "\r\n");
    const std::string refused = c.ReadResponse();
    EXPECT_EQ(refused, Expected407(DateOf(refused)));
    EXPECT_EQ(origin.connections, 0);
    RunFor(100);
    EXPECT_FALSE(c.Closed());

    c.Send(connect + AuthLine("alice", "s3cret") + "\r\n");
    // The answer to CONNECT ends with its empty line; what follows is the tunnel.
    ASSERT_TRUE(RunUntil([&] { return c.Received().find("\r\n\r\n") != std::string::npos; }));
    EXPECT_EQ(c.Received(), "HTTP/1.1 200 Connection established\r\n\r\n");
    c.Received().clear();
    c.Send("GET /inside HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic tunnelled-as-is\r\n\r\n");
    EXPECT_EQ(BodyOf(c.ReadResponse()), "served GET /inside HTTP/1.1");
    ASSERT_EQ(origin.requests.size(), 1u);
}

TEST_F(Authentication, CredentialsThatDoNotMatchKeepGetting407OnTheSameConnection)
{
    TestOrigin origin(Echo());
    const std::string good = Credentials("alice", "s3cret");
    struct Case {
        const char* what;
        std::string lines;
    } cases[] = {
        {"no credentials", ""},
        {"wrong password", AuthLine("alice", "wrong")},
        {"password in another letter case", AuthLine("alice", "S3CRET")},
        {"user name in another letter case", AuthLine("Alice", "s3cret")},
        {"unknown user", AuthLine("carol", "s3cret")},
        {"empty password", AuthLine("alice", "")},
        {"no colon at all", "Proxy-Authorization: Basic " + Base64Encode("alice") + "\r\n"},
        {"password cut at its colon", AuthLine("bob", "pa")},
        {"a tab after the scheme", "Proxy-Authorization: Basic\t" + good + "\r\n"},
        {"a longer scheme word", "Proxy-Authorization: BasicX " + good + "\r\n"},
        {"the scheme run into the credentials", "Proxy-Authorization: Basic" + good + "\r\n"},
        {"another scheme", "Proxy-Authorization: Digest " + good + "\r\n"},
        {"scheme word only", "Proxy-Authorization: Basic\r\n"},
        {"length not a multiple of four", "Proxy-Authorization: Basic " + good.substr(0, good.size() - 1) + "\r\n"},
        {"padding in the first place", "Proxy-Authorization: Basic =" + good.substr(1) + "\r\n"},
        {"codes beyond the decoding table", "Proxy-Authorization: Basic \xEA\xF0\xFE\xFF\r\n"},
        {"the origin's header name", "Authorization: Basic " + good + "\r\n"},
        {"a longer header name", "X-Proxy-Authorization: Basic " + good + "\r\n"},
        {"the first of two lines is wrong", AuthLine("alice", "wrong") + AuthLine("alice", "s3cret")},
    };
    ResettingClient c(port, "127.0.0.2");
    ASSERT_TRUE(c.WaitConnected());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        c.Send(Get(origin.Authority(), "/refused", k.lines));
        const std::string answer = c.ReadResponse();
        EXPECT_EQ(answer, Expected407(DateOf(answer)));
        EXPECT_FALSE(c.Closed());
    }
    // A refused request's body is skipped, not read as the next request, whatever frames it.
    const std::string post = "POST http://" + origin.Authority() + "/post HTTP/1.1\r\nHost: " + origin.Authority();
    for (const std::string& request :
         {post + "\r\nContent-Length: 26\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
          post + "\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nGET /smuggled HTTP/1.1\r\n\r\n\r\n0\r\n\r\n"}) {
        c.Send(request);
        EXPECT_EQ(StatusLineOf(c.ReadResponse()), "HTTP/1.0 407 Proxy authentication required");
        EXPECT_FALSE(c.Closed());
    }
    EXPECT_TRUE(origin.requests.empty());
    EXPECT_FALSE(Stats("127.0.0.2").has_value());

    // Two requests in one write: the first is refused, the second (header name and scheme in
    // lower case, two spaces behind the scheme, a colon in the password) passes.
    c.Send(Get(origin.Authority(), "/still-refused") +
           Get(origin.Authority(), "/granted",
               "proxy-authorization: basic  " + Credentials("bob", "pa:ss word") + "\r\n"));
    EXPECT_EQ(StatusLineOf(c.ReadResponse()), "HTTP/1.0 407 Proxy authentication required");
    EXPECT_EQ(BodyOf(c.ReadResponse()), "served GET /granted HTTP/1.1");
    ASSERT_EQ(origin.requests.size(), 1u);
    EXPECT_EQ(origin.requests[0].RequestLine(), "GET /granted HTTP/1.1");
}

TEST_F(Authentication, EachRefusalSaysWhyAndA407ToConnectionCloseClosesTheConnection)
{
    view.keepFinished = true;
    AddUserEntry(context.UserList, Credentials("carol", "")); // a user with an empty password
    TestOrigin origin(Echo());
    struct Case {
        const char* what;
        std::string lines;
        std::string decision; // of the request's record: how it begins
        std::string user;     // as the record names it
    } cases[] = {
        {"no credentials", "", "refused: credentials missing", "-"},
        {"a wrong password", AuthLine("alice", "wrong"), "refused: credentials wrong", "-"},
        // RFC 7617 section 2: the colon belongs to the credentials, also for an empty password.
        {"no colon", "Proxy-Authorization: Basic " + Base64Encode("carol") + "\r\n",
         "refused: credentials wrong: they do not decode", "-"},
        {"another scheme", "Proxy-Authorization: Bearer " + Credentials("alice", "s3cret") + "\r\n",
         "refused: credentials wrong: not \"Basic\"", "-"},
        {"an empty password with its colon", AuthLine("carol", ""), "", "carol"},
        {"a valid line", AuthLine("alice", "s3cret"), "", "alice"},
    };
    ResettingClient c(port, "127.0.0.2");
    ASSERT_TRUE(c.WaitConnected());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::size_t before = view.finished.size();
        c.Send(Get(origin.Authority(), "/", k.lines));
        const std::string answer = c.ReadResponse();
        ASSERT_TRUE(RunUntil([&] { return view.finished.size() == before + 1; }));
        const Transaction& t = view.finished.back();
        EXPECT_EQ(t.cacheDecision.rfind(k.decision, 0), 0u) << t.cacheDecision;
        EXPECT_EQ(t.user, k.user);
        if (!k.decision.empty()) {
            EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 407 Proxy authentication required");
            EXPECT_EQ(t.ResultCode(), "TCP_DENIED");
            EXPECT_TRUE(view.Logged("Request from 127.0.0.2 " + t.cacheDecision)) << t.cacheDecision;
        } else {
            EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 200 OK");
        }
    }
    EXPECT_FALSE(c.Closed());
    EXPECT_EQ(origin.requests.size(), 2u);

    // A client that asks for its connection to be closed gets a 407 that says so, then the close;
    // one that does not can go on after the 407 on the same connection.
    ResettingClient closing(port, "127.0.0.2");
    ASSERT_TRUE(closing.WaitConnected());
    closing.Send(Get(origin.Authority(), "/close", "Connection: close\r\n"));
    const std::string answer = closing.ReadResponse();
    EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 407 Proxy authentication required");
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Keep-Alive"), std::string::npos) << answer;
    EXPECT_TRUE(closing.WaitClosed(2000));
    EXPECT_EQ(origin.requests.size(), 2u);
}

TEST_F(Authentication, ClientsOfTheProxysOwnMachinePassWithoutCredentialsAndAreOnlyCounted)
{
    context.LocalIP = "127.0.0.3"; // the address the machine is known by on its network
    TestOrigin origin(Echo());
    struct Case {
        const char* bind;     // the client's own address ("" for the default, 127.0.0.1)
        const char* recorded; // the address the statistics know it by
        bool exempt;
    } cases[] = {
        {"", "127.0.0.1", true},
        {"127.0.0.3", "127.0.0.3", true},
        {"127.0.0.2", "127.0.0.2", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.recorded);
        // A connection without credentials, then two with a valid line.
        const std::string lines[] = {"", AuthLine("alice", "s3cret"), AuthLine("bob", "pa:ss word")};
        for (std::size_t n = 0; n < std::size(lines); ++n) {
            ResettingClient c(port, k.bind);
            ASSERT_TRUE(c.WaitConnected());
            c.Send(Get(origin.Authority(), "/" + std::to_string(n), lines[n]));
            const bool passes = k.exempt || !lines[n].empty();
            EXPECT_EQ(StatusLineOf(c.ReadResponse()),
                      passes ? "HTTP/1.1 200 OK" : "HTTP/1.0 407 Proxy authentication required");
        }
        const std::optional<Cconnection> record = Stats(k.recorded);
        ASSERT_TRUE(record.has_value());
        // The request path counts every forwarded request, also of an exempt client; the check
        // itself never touches an exempt client's record, while it marks that of a known client
        // whose credentials it has checked.
        EXPECT_EQ(record->Stat_Connect_Count, k.exempt ? 3 : 2);
        EXPECT_EQ(record->Authorized, !k.exempt);
    }
}

TEST_F(Authentication, AnIpv6LoopbackClientIsExemptToo)
{
    TestOrigin origin(Echo());
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHostIPv6, static_cast<quint16>(port));
    if (!RunUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }, 3000))
        GTEST_SKIP() << "no IPv6 loopback here: " << s.errorString().toStdString();
    const std::string request = Get(origin.Authority(), "/six", "Connection: close\r\n");
    s.write(request.data(), static_cast<qint64>(request.size()));
    std::string received;
    RunUntil([&] {
        received += s.readAll().toStdString();
        return s.state() != QAbstractSocket::ConnectedState;
    });
    received += s.readAll().toStdString();
    EXPECT_EQ(StatusLineOf(received), "HTTP/1.1 200 OK");
    EXPECT_EQ(BodyOf(received), "served GET /six HTTP/1.1");
    ASSERT_TRUE(Stats("::1").has_value());
    EXPECT_EQ(Stats("::1")->Stat_Connect_Count, 1);
    EXPECT_FALSE(Stats("::1")->Authorized);
}

TEST_F(Authentication, AuthorizedIsSetOnlyOnTheRecordOfAClientThatIsAlreadyKnown)
{
    TestOrigin origin(Echo());
    auto connection = [&](const char* bind, const std::string& lines) {
        ResettingClient c(port, bind);
        EXPECT_TRUE(c.WaitConnected());
        c.Send(Get(origin.Authority(), "/", lines));
        return StatusLineOf(c.ReadResponse());
    };
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string refused = "HTTP/1.0 407 Proxy authentication required";

    // An exempt client gets a record that the check never marks.
    EXPECT_EQ(connection("", ""), ok);
    // First authenticated request of a new client: the check finds no record, the request
    // path then creates it, unmarked.
    EXPECT_EQ(connection("127.0.0.2", AuthLine("alice", "s3cret")), ok);
    ASSERT_TRUE(Stats("127.0.0.2").has_value());
    EXPECT_FALSE(Stats("127.0.0.2")->Authorized);
    EXPECT_EQ(Stats("127.0.0.2")->Stat_Connect_Count, 1);
    // A failed check marks nothing and creates nothing.
    EXPECT_EQ(connection("127.0.0.4", AuthLine("alice", "wrong")), refused);
    EXPECT_FALSE(Stats("127.0.0.4").has_value());
    EXPECT_EQ(connection("127.0.0.2", AuthLine("alice", "wrong")), refused);
    EXPECT_FALSE(Stats("127.0.0.2")->Authorized);
    // The next connection of the known client passes the check: now it is marked.
    EXPECT_EQ(connection("127.0.0.2", AuthLine("bob", "pa:ss word")), ok);
    EXPECT_TRUE(Stats("127.0.0.2")->Authorized);
    EXPECT_EQ(Stats("127.0.0.2")->Stat_Connect_Count, 2);
    // The mark is never taken back, and other records are left alone.
    EXPECT_EQ(connection("127.0.0.2", ""), refused);
    EXPECT_TRUE(Stats("127.0.0.2")->Authorized);
    ASSERT_TRUE(Stats("127.0.0.1").has_value());
    EXPECT_FALSE(Stats("127.0.0.1")->Authorized);
    ASSERT_EQ(context.ConnectionStats.Count(), 2);
    EXPECT_EQ(context.ConnectionStats.Item(1)->Key, "127.0.0.1");
    EXPECT_EQ(context.ConnectionStats.Item(2)->Key, "127.0.0.2");
}

TEST_F(Authentication, ProxyAuthorizationNeverReachesTheOriginNorTheHeaderBox)
{
    TestOrigin origin(Echo());
    const std::string good = Credentials("alice", "s3cret");
    const std::string other = Credentials("mallory", "not-for-the-origin");
    struct Case {
        const char* what;
        std::string lines;
        bool mayBeRefused; // a malformed header may get 400 instead of being forwarded
    } cases[] = {
        {"the line that authenticates", "Proxy-Authorization: Basic " + good + "\r\n", false},
        {"lower-case name", "proxy-authorization: basic " + good + "\r\n", false},
        {"upper-case name without a blank", "PROXY-AUTHORIZATION:Basic " + good + "\r\n", false},
        {"a tab after the colon", "Proxy-Authorization:\tBasic " + good + "\r\n", false},
        {"two lines", "Proxy-Authorization: Basic " + good + "\r\nProxy-Authorization: Basic " + other + "\r\n", false},
        {"a folded line", "Proxy-Authorization: Basic " + good + "\r\n " + other + "\r\n", true},
        {"a blank before the colon", "Proxy-Authorization : Basic " + other + "\r\n", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Every request is checked: the line under test is also the one that has to pass.
        ResettingClient c(port, "127.0.0.2");
        ASSERT_TRUE(c.WaitConnected());
        const std::size_t before = origin.requests.size();
        c.Send(Get(origin.Authority(), "/next", "X-Before: 1\r\n" + k.lines + "X-After: 2\r\n"));
        const std::string status = StatusLineOf(c.ReadResponse());
        if (k.mayBeRefused && status == "HTTP/1.0 400 Bad Request") {
            EXPECT_EQ(origin.requests.size(), before);
            continue;
        }
        EXPECT_EQ(status, "HTTP/1.1 200 OK");
        ASSERT_EQ(origin.requests.size(), before + 1);
        const std::string& h = origin.requests.back().header;
        EXPECT_EQ(Lower(h).find("proxy-authorization"), std::string::npos) << h;
        EXPECT_EQ(h.find(good), std::string::npos) << h;
        EXPECT_EQ(h.find(other), std::string::npos) << h;
        EXPECT_NE(h.find("\r\nX-Before: 1\r\n"), std::string::npos) << h;
        EXPECT_NE(h.find("\r\nX-After: 2\r\n"), std::string::npos) << h;
    }
    // An exempt client's credentials are dropped as well.
    ResettingClient local(port);
    ASSERT_TRUE(local.WaitConnected());
    local.Send(Get(origin.Authority(), "/local", "Proxy-Authorization: Basic " + other + "\r\n"));
    EXPECT_EQ(StatusLineOf(local.ReadResponse()), "HTTP/1.1 200 OK");
    ASSERT_FALSE(origin.requests.empty());
    EXPECT_EQ(origin.requests.back().RequestLine(), "GET /local HTTP/1.1");
    EXPECT_EQ(origin.requests.back().header.find(other), std::string::npos);

    // Nor are the credentials shown or logged.
    for (const std::string& shown : view.requestHeaders) {
        EXPECT_EQ(shown.find(good), std::string::npos) << shown;
        EXPECT_EQ(shown.find(other), std::string::npos) << shown;
    }
    for (const std::string& line : view.log) {
        EXPECT_EQ(line.find(good), std::string::npos) << line;
        EXPECT_EQ(line.find(other), std::string::npos) << line;
    }
}

TEST_F(Authentication, CurlWithProxyUserIsServedAndWithoutItIsRefused)
{
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        GTEST_SKIP() << "curl is not installed";
    TestOrigin origin(Echo());
    struct Case {
        const char* proxyUser; // nullptr: no --proxy-user
        std::string output;    // the body, a line break and the status code curl reports
    } cases[] = {
        {nullptr, "Error Access denied, authentication required.\n407"},
        {"alice:wrong", "Error Access denied, authentication required.\n407"},
        {"alice:s3cret", "served GET /curl HTTP/1.1\n200"},
        {"bob:pa:ss word", "served GET /curl HTTP/1.1\n200"},
    };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "CURL_HOME"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), QString::fromStdString(app.Path())); // no ~/.curlrc
    for (const Case& k : cases) {
        SCOPED_TRACE(k.proxyUser ? k.proxyUser : "(none)");
        QStringList args = {QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--max-time"),
                            QStringLiteral("10"), QStringLiteral("--interface"), QStringLiteral("127.0.0.2"),
                            // curl closes first, leaving its port in TIME_WAIT on 127.0.0.2 for a
                            // minute; outside the ephemeral range no test picks it for a listener.
                            QStringLiteral("--local-port"), QStringLiteral("20000-20999"), QStringLiteral("--proxy"),
                            QStringLiteral("http://127.0.0.1:%1").arg(port), QStringLiteral("--write-out"),
                            QStringLiteral("\n%{http_code}")};
        if (k.proxyUser)
            args << QStringLiteral("--proxy-user") << QString::fromLatin1(k.proxyUser);
        args << QString::fromStdString("http://" + origin.Authority() + "/curl");
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(curl, args);
        ASSERT_TRUE(process.waitForStarted(5000));
        // The engine answers on this thread: keep its event loop running while curl works.
        ASSERT_TRUE(RunUntil([&] { return process.state() == QProcess::NotRunning; }, 15000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        EXPECT_EQ(process.readAllStandardOutput().toStdString(), k.output);
    }
    ASSERT_EQ(origin.requests.size(), 2u);
    for (const ReceivedRequest& r : origin.requests)
        EXPECT_EQ(Lower(r.header).find("proxy-authorization"), std::string::npos) << r.header;
}

// A proxy as the program runs it: its state loaded from the application folder.
struct StartedProxy {
    ProxyContext context;
    RecordingView view;
    std::unique_ptr<EngineGroup> engine;
    std::vector<std::string> problems;
};

std::unique_ptr<StartedProxy> StartFrom(const std::string& folder)
{
    auto p = std::make_unique<StartedProxy>();
    p->context.AppFolder = folder;
    p->problems = LoadProgramState(p->context);
    p->engine = std::make_unique<EngineGroup>(p->context, p->view, TestEngineThreads());
    if (!p->engine->StartProxy(p->context.settings.ListeningPort))
        return nullptr;
    return p;
}

TEST_F(Authentication, DeletingEveryUserAndRestartingLeavesNoUser)
{
    engine->StopProxy();
    engine.reset();
    TestOrigin origin(Echo());
    context.settings.ListeningPort = PortFreeEverywhere();
    ASSERT_TRUE(SaveSettings(context.settings, SettingsPath(context)));
    ASSERT_EQ(SaveUserList(context.UserList, UserListPath(context), BuiltInUserFileKey()), "");

    auto status = [&](int proxyPort, const char* bind, const std::string& lines) {
        ResettingClient c(proxyPort, bind);
        EXPECT_TRUE(c.WaitConnected());
        c.Send(Get(origin.Authority(), "/", lines));
        return StatusLineOf(c.ReadResponse());
    };
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string refused = "HTTP/1.0 407 Proxy authentication required";

    // A restart brings both users back, and they are what lets a client in.
    std::unique_ptr<StartedProxy> first = StartFrom(app.Path());
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->problems.empty());
    EXPECT_TRUE(first->context.settings.UseAuthentication);
    ASSERT_EQ(first->context.UserList.Count(), 2);
    const int firstPort = first->context.settings.ListeningPort;
    EXPECT_EQ(status(firstPort, "127.0.0.2", AuthLine("alice", "s3cret")), ok);
    EXPECT_EQ(status(firstPort, "127.0.0.2", ""), refused);

    // Delete every user, as the user window does, and save.
    while (!first->context.UserList.Empty())
        ASSERT_TRUE(first->context.UserList.Remove(first->context.UserList.Item(1)->Key));
    ASSERT_EQ(SaveUserList(first->context.UserList, UserListPath(first->context), BuiltInUserFileKey()), "");
    first->engine->StopProxy();
    first.reset();
    EXPECT_EQ(ReadFile(UserListPath(context)), "\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(UserListPath(context).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // After the next restart there is no user: nobody outside the machine gets in.
    std::unique_ptr<StartedProxy> second = StartFrom(app.Path());
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->problems.empty());
    EXPECT_EQ(second->context.UserList.Count(), 0);
    const int secondPort = second->context.settings.ListeningPort;
    EXPECT_EQ(status(secondPort, "127.0.0.2", AuthLine("alice", "s3cret")), refused);
    EXPECT_EQ(status(secondPort, "127.0.0.2", AuthLine("bob", "pa:ss word")), refused);
    EXPECT_EQ(status(secondPort, "", ""), ok);
    second->engine->StopProxy();
    ASSERT_EQ(origin.requests.size(), 2u);
}

} // namespace vp::test
