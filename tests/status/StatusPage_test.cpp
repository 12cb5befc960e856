// The status page's three forms built from a snapshot: what a value from a request or an origin
// becomes in each, the strictness of the metrics, and the figures they are built from.
#include "status/StatusPage.h"
#include "tests/support/Exposition.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace vp::test {

namespace {

// Feeds one snapshot, made by Sample(), to the HTML, JSON and metrics builders and reads the
// results back, the JSON with Qt and the metrics with the strict reader from the test support. The
// expected figures are worked out from the four requests recorded there, so a change in Sample()
// moves numbers in several tests. This text is planted as a host name, in a URL and in a decision.
// It holds markup, both quotes, an ampersand, a backslash, a line feed, a control octet and one
// octet that is not valid UTF-8 by itself.
const std::string Hostile = "<script>alert(\"x\")</script>'&\\\n\x01\xE9";

// The four requests last 3, 40, 700 and 20,000 ms and send 100, 50, 120 and 7 bytes, which gives
// the 20.743 s and 277 bytes expected below. One hit among four requests gives the ratio of 25.
StatusSnapshot Sample()
{
    StatusSnapshot s;
    s.nowMs = 1767225600000; // 2026-01-01 00:00:00
    s.version = "6.1.0";
    s.hostName = "box";
    s.address = "192.0.2.1";
    s.port = 8080;
    s.loops = 4;
    s.requests = 4;
    s.cacheHits = 1;
    s.openConnections = 2;
    s.maximumConnection = 100;
    Cconnection c;
    c.IPAddress = "192.0.2.7";
    c.HostName = Hostile;
    c.Stat_Connect_Count = 3;
    s.clients.push_back(c);
    StatusFigures figures;
    figures.SetStarted(s.nowMs - 3600000);
    figures.Record({s.nowMs - 1000, 3, "192.0.2.7", "GET", "http://a.example/" + Hostile, 200, "TCP_MISS",
                    "stored: " + Hostile, 100},
                   "");
    figures.Record({s.nowMs - 900, 40, "192.0.2.7", "GET", "http://a.example/x", 200, "TCP_HIT", "fresh", 50}, "");
    // The only refusal: its reason comes through RefusalOf, as "not admitted", while the other
    // records pass an empty one.
    figures.Record({s.nowMs - 800, 700, "192.0.2.8", "GET", "http://b.example/", 403, "TCP_DENIED",
                    "refused: not admitted: 192.0.2.8 is outside", 120},
                   RefusalOf("refused: not admitted: 192.0.2.8 is outside"));
    figures.Record({s.nowMs - 700, 20000, "192.0.2.7", "GET", "http://c.example/", 200, "TCP_MISS_ABORTED", "", 7}, "");
    figures.OriginOpened();
    // Changes are added up, not set: 2 and then -1 leave the single idle connection the metrics
    // test expects.
    figures.AddIdleOrigins(2);
    figures.AddIdleOrigins(-1);
    s.figures = figures.Copy();
    // Has to follow the line above, which replaces the figures as a whole and would wipe the
    // summary. The ll suffix is needed because 2048 * 1048576 is 2^31, one more than a 32-bit int
    // holds.
    s.figures.cache = CacheSummary{true, 2, 3 * 1048576, 2048ll * 1048576, s.nowMs - 7200000, s.nowMs - 60000, s.nowMs};
    return s;
}

} // namespace

TEST(StatusPage, PathsUnderTheRootAndNothingElse)
{
    // A query is cut off before the match, but the rest must fit exactly: letter case counts, the
    // root needs its final slash, metrics must not have one, and dot segments are not resolved.
    const struct {
        const char* path;
        StatusPath expected;
    } cases[] = {
        {"/veskproxy/", StatusPath::Page},
        {"/veskproxy/?refresh=1", StatusPath::Page},
        {"/veskproxy/status.json", StatusPath::Json},
        {"/veskproxy/metrics", StatusPath::Metrics},
        {"/veskproxy/metrics?x", StatusPath::Metrics},
        {"/veskproxy", StatusPath::Unknown},
        {"/veskproxy/metrics/", StatusPath::Unknown},
        {"/veskproxy/../veskproxy/", StatusPath::Unknown},
        {"/VESKPROXY/", StatusPath::Unknown},
        {"/", StatusPath::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatusPathOf(c.path), c.expected) << c.path;
}

TEST(StatusPage, ValuesFromRequestsAreEscapedInEveryForm)
{
    const StatusSnapshot s = Sample();

    const std::string html = StatusHtml(s, "abc123");
    // The only elements are the page's own: one script and one style, both with the nonce.
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("alert(\""), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&#39;&amp;"), std::string::npos);
    // Counting the opening without its closing bracket also finds script elements with attributes,
    // so one let through from a request would raise the count above the page's own.
    std::size_t scripts = 0;
    for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1))
        ++scripts;
    EXPECT_EQ(scripts, 1u);
    EXPECT_NE(html.find("<script nonce=\"abc123\">"), std::string::npos);
    EXPECT_NE(html.find("<style nonce=\"abc123\">"), std::string::npos);
    EXPECT_EQ(html.find("style=\""), std::string::npos) << "an inline style attribute the policy would block";

    const std::string json = StatusJson(s);
    // The host name does contain this sign, so it must be written as a JSON escape; the parse
    // below shows that it is not lost.
    EXPECT_EQ(json.find('<'), std::string::npos);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n" << json;
    const QJsonObject top = doc.object();
    // Each octet comes back as the Latin-1 character it stands for.
    EXPECT_EQ(top[QLatin1String("clients")].toArray()[0].toObject()[QLatin1String("hostName")].toString(),
              QString::fromLatin1(Hostile));
    // Index 0 is the request recorded first, so the list runs from oldest to newest.
    EXPECT_EQ(top[QLatin1String("recent")].toArray()[0].toObject()[QLatin1String("url")].toString(),
              QString::fromLatin1("http://a.example/" + Hostile));
    EXPECT_EQ(top[QLatin1String("recent")].toArray().size(), 4);
    // The list has its full length even though the sample's requests span less than a second.
    EXPECT_EQ(top[QLatin1String("minutes")].toArray().size(), TrafficStats::Minutes);
    EXPECT_EQ(top[QLatin1String("counters")].toObject()[QLatin1String("bytesOut")].toInt(), 277);
    // Only the 100 bytes of the plain miss count as received; the hit, the refusal and the 7 bytes
    // of the aborted miss add nothing.
    EXPECT_EQ(top[QLatin1String("counters")].toObject()[QLatin1String("bytesIn")].toInt(), 100);
    EXPECT_DOUBLE_EQ(top[QLatin1String("counters")].toObject()[QLatin1String("hitRatio")].toDouble(), 25.0);
    EXPECT_EQ(top[QLatin1String("cache")].toObject()[QLatin1String("copies")].toInt(), 2);

    // A label value has three escapes: backslash, double quote and line feed. The backslash
    // becomes two, the line feed a backslash and an n, and markup, the control octet and the octet
    // E9 pass unchanged.
    EXPECT_EQ(LabelValue(Hostile), "<script>alert(\\\"x\\\")</script>'&\\\\\\n\x01\xE9");
}

TEST(StatusPage, MetricsAreStrictTextFormatWithTheFiguresOfTheSnapshot)
{
    const StatusSnapshot s = Sample();
    const std::string text = StatusMetrics(s);
    const Exposition m = ParseExposition(text);
    // Stops here on a format error, since the figures read below would mean nothing; the whole
    // text is printed to find the place.
    ASSERT_EQ(m.error, "") << text;
    for (const char* family :
         {"veskproxy_requests_total", "veskproxy_cache_hits_total", "veskproxy_bytes_total", "veskproxy_refusals_total",
          "veskproxy_origin_connections_opened_total", "veskproxy_connections_open", "veskproxy_cache_bytes",
          "veskproxy_cache_copies", "veskproxy_origin_connections_idle", "veskproxy_request_duration_seconds"}) {
        // Must be an ASSERT: at() in the next line throws for a family that is absent.
        ASSERT_TRUE(m.families.count(family)) << family;
        EXPECT_FALSE(m.families.at(family).help.empty()) << family;
    }
    EXPECT_EQ(m.families.at("veskproxy_requests_total").type, "counter");
    EXPECT_EQ(m.families.at("veskproxy_connections_open").type, "gauge");
    EXPECT_EQ(m.Value("veskproxy_requests_total", {{"result", "TCP_MISS"}}), 1);
    EXPECT_EQ(m.Value("veskproxy_requests_total", {{"result", "TCP_MISS_ABORTED"}}), 1);
    EXPECT_EQ(m.Value("veskproxy_requests_total", {{"result", "TCP_DENIED"}}), 1);
    EXPECT_EQ(m.Value("veskproxy_cache_hits_total"), 1);
    // The reason "not admitted" becomes a label with an underscore for the space.
    EXPECT_EQ(m.Value("veskproxy_refusals_total", {{"reason", "not_admitted"}}), 1);
    EXPECT_EQ(m.Value("veskproxy_bytes_total", {{"direction", "out"}}), 277);
    EXPECT_EQ(m.Value("veskproxy_origin_connections_idle"), 1);
    EXPECT_EQ(m.Value("veskproxy_cache_bytes"), 3 * 1048576);
    // Durations of 3, 40, 700 and 20,000 ms: one in the first bucket, two by 0.1 s, three by
    // 2.5 s, the last above every bound.
    EXPECT_EQ(m.Value("veskproxy_request_duration_seconds_bucket", {{"le", "0.005"}}), 1);
    EXPECT_EQ(m.Value("veskproxy_request_duration_seconds_bucket", {{"le", "0.1"}}), 2);
    EXPECT_EQ(m.Value("veskproxy_request_duration_seconds_bucket", {{"le", "2.5"}}), 3);
    EXPECT_EQ(m.Value("veskproxy_request_duration_seconds_bucket", {{"le", "+Inf"}}), 4);
    // The sum is in seconds: 0.003 + 0.04 + 0.7 + 20.
    EXPECT_DOUBLE_EQ(m.Value("veskproxy_request_duration_seconds_sum"), 20.743);
}

// Tests the reader that the metrics test relies on: if it let bad text pass, an empty error there
// would prove nothing.
TEST(StatusPage, TheStrictReaderRefusesWhatAScraperCouldMisread)
{
    const struct {
        const char* why;
        const char* text;
    } bad[] = {
        {"no final line feed", "# TYPE a counter\na 1"},
        {"two TYPE lines", "# TYPE a counter\n# TYPE a counter\na 1\n"},
        {"a family split", "# TYPE a counter\na{x=\"1\"} 1\n# TYPE b gauge\nb 1\na{x=\"2\"} 1\n"},
        {"an unescaped quote", "# TYPE a counter\na{x=\"q\"q\"} 1\n"},
        {"an unknown escape", "# TYPE a counter\na{x=\"\\t\"} 1\n"},
        {"a bad value", "# TYPE a gauge\na one\n"},
        {"a repeated sample", "# TYPE a gauge\na 1\na 2\n"},
        {"buckets without +Inf", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
        {"falling buckets", "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n"},
    };
    for (const auto& c : bad)
        EXPECT_NE(ParseExposition(c.text).error, "") << c.why;
    // The counterpart, so that a reader refusing everything fails too: escapes in help and label,
    // and a timestamp after the value, are allowed.
    EXPECT_EQ(ParseExposition("# HELP a A \\\\ help.\n# TYPE a counter\na{x=\"\\\"\\n\"} 1 1700000000000\n").error, "");
}

TEST(StatusPage, RefusalReasonsAreTheWordsBeforeTheDetail)
{
    // The reason starts after "refused: " and ends before the next colon or opening parenthesis,
    // whichever comes first: "connection limit: MaximumConnection (2)" gives "connection limit".
    // Addresses are thus cut off, which matters because the reason becomes a metrics label and
    // each new value would start another series. Decisions that are not refusals give an empty
    // reason.
    const struct {
        const char* decision;
        const char* reason;
    } cases[] = {
        {"refused: not admitted: 203.0.113.9 is neither in", "not admitted"},
        {"refused: credentials missing: the request has no Proxy-Authorization line", "credentials missing"},
        {"refused: the request is addressed to the proxy itself (127.0.0.1)",
         "the request is addressed to the proxy itself"},
        {"refused: connection limit: MaximumConnection (2)", "connection limit"},
        {"fresh: max-age", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RefusalOf(c.decision), c.reason) << c.decision;
}

TEST(StatusPage, AnswersAreNeverStoredAndAllowOnlyTheirOwnScript)
{
    const StatusSnapshot s = Sample();
    const struct {
        StatusPath path;
        const char* type;
    } cases[] = {{StatusPath::Page, "Content-Type: text/html"},
                 {StatusPath::Json, "Content-Type: application/json"},
                 {StatusPath::Metrics, "Content-Type: text/plain; version=0.0.4"}};
    for (const auto& c : cases) {
        const std::string answer = StatusPageAnswer(c.path, false, s, "Test", DateTime{1767225600});
        // Keeps the blank line, so the body starts exactly at header.size() and its octets can be
        // checked against Content-Length.
        const std::string header = answer.substr(0, answer.find("\r\n\r\n") + 4);
        EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_NE(header.find(c.type), std::string::npos) << header;
        EXPECT_NE(header.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
        EXPECT_NE(header.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
        EXPECT_NE(header.find("\r\nContent-Security-Policy: default-src 'none'"), std::string::npos);
        EXPECT_EQ(header.find("unsafe-inline"), std::string::npos);
        const std::string body = answer.substr(header.size());
        EXPECT_NE(header.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        // With true the body is left out, yet the header keeps its size. Sizes are compared and
        // not texts, because the page's nonce differs between two calls.
        EXPECT_EQ(StatusPageAnswer(c.path, true, s, "Test", DateTime{1767225600}).size(), header.size());
    }
    // The page's nonce is new each time and is the one its policy names.
    const std::string a = StatusPageAnswer(StatusPath::Page, false, s, "Test", DateTime{0});
    const std::string b = StatusPageAnswer(StatusPath::Page, false, s, "Test", DateTime{0});
    // The 7 skips "'nonce-" itself; the value then runs to the closing quote. The policy stands in
    // the header, ahead of the body, so it is found first.
    const std::size_t at = a.find("'nonce-") + 7;
    const std::string nonce = a.substr(at, a.find('\'', at) - at);
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_NE(a.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
    // Both answers share snapshot, name and time, so the nonce cannot be derived from these.
    EXPECT_EQ(b.find(nonce), std::string::npos);
}

} // namespace vp::test
