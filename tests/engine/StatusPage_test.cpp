// The status page through the proxy itself, over loopback: its three paths, who may see
// them, what a hostile URL becomes on them, and metrics that agree with the window's figures.
// 127.0.0.2 stands for a client of another machine: the authentication check and the status
// page count only 127.0.0.1, ::1 and the machine's own address as this machine.
#include "tests/engine/EngineFixture.h"
#include "tests/support/Exposition.h"
#include "users/Base64.h"
#include "users/UserFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <map>

namespace vp::test {

namespace {

std::string Get(const std::string& authority, const std::string& path, const std::string& extra = "")
{
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n" + extra +
           "Connection: close\r\n\r\n";
}

std::string FieldOf(const std::string& response, const std::string& name)
{
    const std::string header = HeaderOf(response);
    const std::size_t at = header.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + name.size() + 4;
    return header.substr(from, header.find("\r\n", from) - from);
}

} // namespace

class StatusPageTest : public EngineTest {
protected:
    std::string Self() const { return "127.0.0.1:" + std::to_string(port); }
    // One request from a client bound to `from`; the whole answer.
    std::string FetchFrom(const std::string& from, const std::string& request)
    {
        ResettingClient c(port, from);
        if (!c.WaitConnected())
            return "connect failed";
        c.Send(request);
        return c.ReadResponse();
    }
};

TEST_F(StatusPageTest, TheThreePathsAnswerAndEveryOtherSelfRequestStays404)
{
    const struct {
        const char* path;
        const char* type;
    } pages[] = {{"/veskproxy/", "text/html; charset=iso-8859-1"},
                 {"/veskproxy/status.json", "application/json"},
                 {"/veskproxy/metrics", "text/plain; version=0.0.4; charset=utf-8"}};
    view.keepFinished = true;
    for (const auto& p : pages) {
        for (const std::string& host : {Self(), "localhost:" + std::to_string(port)}) {
            SCOPED_TRACE(host + p.path);
            const std::string answer = Fetch(Get(host, p.path));
            EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 200 OK");
            EXPECT_EQ(FieldOf(answer, "Content-Type"), p.type);
            EXPECT_EQ(FieldOf(answer, "Cache-Control"), "no-store");
            EXPECT_EQ(FieldOf(answer, "X-Content-Type-Options"), "nosniff");
            EXPECT_FALSE(BodyOf(answer).empty());
            // The Requests tab and the access log name the type that was sent.
            ASSERT_FALSE(view.finished.empty());
            EXPECT_EQ(view.finished.back().contentType, p.type);
        }
    }
    // The page's policy names the nonce its script and style carry, and nothing else inline.
    const std::string page = Fetch(Get(Self(), "/veskproxy/"));
    const std::string policy = FieldOf(page, "Content-Security-Policy");
    const std::size_t at = policy.find("script-src 'nonce-");
    ASSERT_NE(at, std::string::npos) << policy;
    const std::string nonce = policy.substr(at + 18, policy.find('\'', at + 18) - at - 18);
    EXPECT_NE(BodyOf(page).find("<script nonce=\"" + nonce + "\">"), std::string::npos);

    const std::string others[] = {
        Get(Self(), "/veskproxy"),
        Get(Self(), "/veskproxy/other"),
        Get(Self(), "/"),
        "POST http://" + Self() + "/veskproxy/metrics HTTP/1.1\r\nHost: " + Self() +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        "DELETE http://" + Self() + "/veskproxy/ HTTP/1.1\r\nHost: " + Self() + "\r\nConnection: close\r\n\r\n",
    };
    for (const std::string& request : others)
        EXPECT_EQ(StatusLineOf(Fetch(request)), "HTTP/1.0 404 Not Found") << request;
    // A HEAD has the header alone.
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send("HEAD http://" + Self() + "/veskproxy/metrics HTTP/1.1\r\nHost: " + Self() + "\r\n\r\n");
    const std::string head = c.ReadResponse("HEAD");
    EXPECT_EQ(StatusLineOf(head), "HTTP/1.1 200 OK");
    EXPECT_NE(FieldOf(head, "Content-Length"), "0");
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(c.Received(), "");
}

TEST_F(StatusPageTest, OtherMachinesSeeItOnlyWhenStatusClientsListsThem)
{
    const std::string request = Get(Self(), "/veskproxy/status.json");
    EXPECT_EQ(StatusLineOf(FetchFrom("127.0.0.2", request)), "HTTP/1.0 404 Not Found");
    context.settings.StatusClients = "198.51.100.0/24, 127.0.0.3";
    EXPECT_EQ(StatusLineOf(FetchFrom("127.0.0.2", request)), "HTTP/1.0 404 Not Found");
    EXPECT_EQ(StatusLineOf(FetchFrom("127.0.0.3", request)), "HTTP/1.1 200 OK");
    context.settings.StatusClients = "127.0.0.0/30";
    EXPECT_EQ(StatusLineOf(FetchFrom("127.0.0.2", request)), "HTTP/1.1 200 OK");
    EXPECT_EQ(StatusLineOf(FetchFrom("127.0.0.1", request)), "HTTP/1.1 200 OK");
}

TEST_F(StatusPageTest, WithAuthenticationOtherMachinesGiveTheCredentialsOfAUser)
{
    context.settings.UseAuthentication = true;
    context.settings.StatusClients = "127.0.0.2";
    AddUserEntry(context.UserList, Base64Encode("alice:s3cret"));
    const std::string path = "/veskproxy/metrics";
    const std::string good = "Proxy-Authorization: Basic " + Base64Encode("alice:s3cret") + "\r\n";
    const std::string wrong = "Proxy-Authorization: Basic " + Base64Encode("alice:guess") + "\r\n";
    EXPECT_EQ(StatusLineOf(FetchFrom("127.0.0.2", Get(Self(), path))), "HTTP/1.0 407 Proxy authentication required");
    EXPECT_EQ(StatusLineOf(FetchFrom("127.0.0.2", Get(Self(), path, wrong))),
              "HTTP/1.0 407 Proxy authentication required");
    EXPECT_EQ(StatusLineOf(FetchFrom("127.0.0.2", Get(Self(), path, good))), "HTTP/1.1 200 OK");
    // This machine needs none; a user's credentials do not open it to a client StatusClients leaves out.
    EXPECT_EQ(StatusLineOf(FetchFrom("127.0.0.1", Get(Self(), path))), "HTTP/1.1 200 OK");
    EXPECT_EQ(StatusLineOf(FetchFrom("127.0.0.4", Get(Self(), path, good))), "HTTP/1.0 404 Not Found");
}

TEST_F(StatusPageTest, AHostileUrlComesOutEscapedInEveryForm)
{
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "fine"); });
    const std::string hostile = "/q?<script>alert(\"x\")</script>'";
    const std::string answer = Fetch(Get(origin.Authority(), hostile, "User-Agent: <script>\"ua\"</script>\r\n"));
    ASSERT_EQ(StatusLineOf(answer), "HTTP/1.1 200 OK") << answer;
    const std::string url = "http://" + origin.Authority() + hostile;

    const std::string html = BodyOf(Fetch(Get(Self(), "/veskproxy/")));
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("alert(\""), std::string::npos);
    EXPECT_NE(html.find("/q?&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&#39;"), std::string::npos);

    const std::string json = BodyOf(Fetch(Get(Self(), "/veskproxy/status.json")));
    EXPECT_EQ(json.find('<'), std::string::npos);
    QJsonParseError error{};
    const QJsonArray recent =
        QJsonDocument::fromJson(QByteArray::fromStdString(json), &error).object()[QLatin1String("recent")].toArray();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
    bool listed = false;
    for (const auto& r : recent)
        listed = listed || r.toObject()[QLatin1String("url")].toString().toStdString() == url;
    EXPECT_TRUE(listed) << json;

    const std::string metrics = BodyOf(Fetch(Get(Self(), "/veskproxy/metrics")));
    EXPECT_EQ(ParseExposition(metrics).error, "") << metrics;
    EXPECT_EQ(metrics.find("<script>"), std::string::npos);
}

class StatusMetricsTest : public CachingEngineTest {};

TEST_F(StatusMetricsTest, CountersEqualTheWindowsAfterAKnownSetOfRequests)
{
    context.settings.HeadEnabled = false;
    view.keepFinished = true;
    TestOrigin origin([](const ReceivedRequest& r) {
        if (r.RequestLine().find("/kept") != std::string::npos)
            return Response("200 OK", std::string(1000, 'k'), {"Cache-Control: max-age=600"});
        return Response("200 OK", std::string(300, 'n'), {"Cache-Control: no-store"});
    });
    const std::string self = "127.0.0.1:" + std::to_string(port);
    // A miss that is stored, two hits of it, two that are not stored, and a refused self-request.
    const std::string requests[] = {Get(origin.Authority(), "/kept"), Get(origin.Authority(), "/kept"),
                                    Get(origin.Authority(), "/kept"), Get(origin.Authority(), "/a"),
                                    Get(origin.Authority(), "/b"),    Get(self, "/veskproxy/nothing")};
    for (const std::string& r : requests)
        ASSERT_FALSE(Fetch(r).empty());
    ASSERT_TRUE(RunUntil([&] {
        SettleLoops(*engine);
        return view.finished.size() == std::size(requests);
    }));
    const std::vector<Transaction> finished = view.finished;
    const Counters counters = view.counters;

    const std::string answer = Fetch(Get(self, "/veskproxy/metrics"));
    ASSERT_EQ(StatusLineOf(answer), "HTTP/1.1 200 OK");
    const Exposition m = ParseExposition(BodyOf(answer));
    ASSERT_EQ(m.error, "") << BodyOf(answer);

    std::map<std::string, int> results;
    std::int64_t bytesOut = 0;
    for (const Transaction& t : finished) {
        ++results[t.ResultCode()];
        bytesOut += t.bytesToClient;
    }
    EXPECT_EQ(results["TCP_HIT"], 2);
    double total = 0;
    for (const ExpositionSample& s : m.families.at("veskproxy_requests_total").samples)
        total += s.value;
    EXPECT_EQ(total, static_cast<double>(finished.size()));
    for (const auto& [result, n] : results)
        EXPECT_EQ(m.Value("veskproxy_requests_total", {{"result", result}}), n) << result;
    EXPECT_EQ(m.Value("veskproxy_cache_hits_total"), counters.CacheHitCount);
    EXPECT_EQ(m.Value("veskproxy_bytes_total", {{"direction", "out"}}), bytesOut);
    EXPECT_EQ(m.Value("veskproxy_refusals_total", {{"reason", "the_request_is_addressed_to_the_proxy_itself"}}), 1);
    EXPECT_EQ(m.Value("veskproxy_request_duration_seconds_count"), static_cast<double>(finished.size()));
    EXPECT_GE(m.Value("veskproxy_origin_connections_opened_total"), 1);
    EXPECT_GE(m.Value("veskproxy_connections_open"), 1); // the scrape's own
    EXPECT_EQ(m.Value("veskproxy_cache_copies"), 1);
    EXPECT_EQ(m.Value("veskproxy_cache_bytes"), 1000);

    // The status answers are counted and never stored: a second scrape sees the first, and the
    // cache still holds the one copy.
    const Exposition again = ParseExposition(BodyOf(Fetch(Get(self, "/veskproxy/metrics"))));
    EXPECT_EQ(again.Value("veskproxy_request_duration_seconds_count"), static_cast<double>(finished.size() + 1));
    EXPECT_EQ(again.Value("veskproxy_cache_copies"), 1);
}

} // namespace vp::test
