// The "Requests" tab fed by real requests through the running proxy: the cache's decision in
// words for each verdict of its decision table and each reason a response is not stored,
// the result codes, the filter, the four header blocks with their secrets hidden.
#include "http/HttpDate.h"
#include "platform/System.h"
#include "tests/ui/CachingWindow.h"
#include "ui/RequestList.h"

#include <QClipboard>
#include <QHeaderView>
#include <QRegularExpression>
#include <optional>

namespace vp {
namespace {

using test::PlannedAnswer;
using test::RunUntil;
using test::TestClient;

const std::string ModifiedA = "Last-Modified: Sat, 29 Oct 2005 19:43:31 GMT";
const std::string ModifiedB = "Last-Modified: Sun, 30 Oct 2005 10:00:00 GMT";

std::string ExpiresIn(std::int64_t seconds)
{
    return "Expires: " + HttpDate(DateTime{platform::UtcNowSeconds() + seconds});
}

class RequestsTabTest : public test::CachingWindowTest {
protected:
    void SetUp() override
    {
        test::CachingWindowTest::SetUp();
        window->tabProxy->SetTab(frmMain::TabRequests); // the list follows the traffic while on screen
    }
    RequestsFrame* List() { return window->fraRequests; }

    // Types `text` into the filter box as a user would.
    void Filter(const std::string& text)
    {
        List()->txtFilter->clear();
        QTest::keyClicks(List()->txtFilter, QString::fromStdString(text));
    }
    // Clicks the shown row `row`; the decision label then explains it.
    void ClickRow(int row)
    {
        QTableView* grid = List()->grdRequests;
        const QModelIndex index = grid->model()->index(row, RequestModel::ColMethod);
        grid->scrollTo(index);
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(index).center());
    }
    QString Decision() const { return window->fraRequests->lblDecision->text(); }
    QString Cell(int row, int column) const
    {
        return window->fraRequests->grdRequests->model()->index(row, column).data().toString();
    }
};

bool FullMatch(const QString& text, const std::string& pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromStdString(pattern)))
        .match(text)
        .hasMatch();
}

struct DecisionCase {
    std::string path;
    std::optional<PlannedAnswer> stored; // fetched first, before the pause, when set
    PlannedAnswer answer;                // what the origin answers to the request judged
    std::string requestExtra;            // header lines of that request
    std::string decision;                // the words shown (a pattern: ages vary)
    std::string result;
    bool head = false; // judged with HeadEnabled on
};

PlannedAnswer With(std::vector<std::string> headers, std::string status = "200 OK", std::string body = "cached body")
{
    return PlannedAnswer{std::move(status), std::move(headers), std::move(body)};
}

TEST_F(RequestsTabTest, ShowsTheCachesDecisionInWordsForEveryVerdictAndRefusal)
{
    context.settings.MaxObjectSize = 4096;
    window->Engine().SettingsChanged();
    context.settings.HeadEnabled = false; // but for the case that switches it on
    const std::string age = R"(\d s old)";
    const std::string stale1 = R"(stale: \d s old, fresh for 1 s \(max-age 1\))";
    const std::string unmodified = "; the origin answered 304 Not Modified";
    const std::vector<std::string> etag600 = {"Cache-Control: max-age=600", "ETag: \"v1\""};
    const std::vector<std::string> etag1 = {"Cache-Control: max-age=1", "ETag: \"v1\""};
    // clang-format off
    const std::vector<DecisionCase> cases = {
        // Served from the copy as it is.
        {"/t01-fresh-max-age", With({"Cache-Control: max-age=600"}), With({}), "",
         R"(served from the cache: fresh for 5\d\d s more \(max-age 600, )" + age + R"(\))", "TCP_HIT"},
        {"/t02-fresh-expires", With({ExpiresIn(3600)}), With({}), "",
         R"(served from the cache: fresh for 3\d\d\d s more \(Expires, )" + age + R"(\))", "TCP_HIT"},
        {"/t03-heuristic", With({ModifiedA}), With({}), "",
         R"(served from the cache: fresh for 86\d\d\d s more \(heuristic: 10 % of the \d+ s since its Last-Modified, )" + age + R"(\))", "TCP_HIT"},
        {"/t04-max-stale", With(etag1), With(etag1), "Cache-Control: max-stale\r\n",
         R"(served from the cache, )" + stale1 + ", the request allows max-stale", "TCP_HIT"},
        {"/t05-client-304", With(etag600), With(etag600), "If-None-Match: \"v1\"\r\n",
         R"(served from the cache: fresh .*; the client's conditional request holds: 304 Not Modified)", "TCP_HIT"},
        // Validated with a conditional GET, answered 304.
        {"/t06-stale-etag", With(etag1), With(etag1), "", "validated: " + stale1 + unmodified, "TCP_REFRESH_UNMODIFIED"},
        {"/t07-stale-date", With({"Cache-Control: max-age=1", ModifiedA}), With({"Cache-Control: max-age=1", ModifiedA}), "",
         "validated: " + stale1 + unmodified, "TCP_REFRESH_UNMODIFIED"},
        {"/t08-stored-no-cache", With({"Cache-Control: no-cache", "ETag: \"v1\""}), With({"Cache-Control: no-cache", "ETag: \"v1\""}), "",
         "validated: it was stored with Cache-Control no-cache" + unmodified, "TCP_REFRESH_UNMODIFIED"},
        {"/t09-stored-pragma", With({"Pragma: no-cache", "ETag: \"v1\""}), With({"Pragma: no-cache", "ETag: \"v1\""}), "",
         "validated: it was stored with Pragma no-cache" + unmodified, "TCP_REFRESH_UNMODIFIED"},
        {"/t10-no-cache", With(etag600), With(etag600), "Cache-Control: no-cache\r\n",
         "validated: the request says Cache-Control no-cache" + unmodified, "TCP_REFRESH_UNMODIFIED"},
        {"/t11-pragma", With(etag600), With(etag600), "Pragma: no-cache\r\n",
         "validated: the request says Pragma no-cache" + unmodified, "TCP_REFRESH_UNMODIFIED"},
        {"/t12-max-age-zero", With(etag600), With(etag600), "Cache-Control: max-age=0\r\n",
         "validated: the request says max-age=0" + unmodified, "TCP_REFRESH_UNMODIFIED"},
        {"/t13-request-max-age", With(etag600), With(etag600), "Cache-Control: max-age=1\r\n",
         R"(validated: \d s old, the request allows max-age 1)" + unmodified, "TCP_REFRESH_UNMODIFIED"},
        {"/t14-min-fresh", With(etag600), With(etag600), "Cache-Control: min-fresh=1000\r\n",
         R"(validated: fresh for only 5\d\d s more, the request asks min-fresh 1000)" + unmodified, "TCP_REFRESH_UNMODIFIED"},
        {"/t15-head-enabled", With(etag600), With(etag600), "",
         R"(validated: every answer from the cache is checked with the origin \(HeadEnabled\))" + unmodified,
         "TCP_REFRESH_UNMODIFIED", true},
        // Validated, and the origin sent a new answer.
        {"/t16-etag-changed", With(etag1), With({"Cache-Control: max-age=1", "ETag: \"v2\""}), "",
         "validated: " + stale1 + "; the origin answered with status 200; stored in the cache", "TCP_REFRESH_MODIFIED"},
        {"/t17-gone", With(etag1), With({}, "404 Not Found"), "",
         "validated: " + stale1 + "; the origin answered with status 404; not stored: no max-age, s-maxage, Expires, ETag or Last-Modified: it could never be reused",
         "TCP_REFRESH_MODIFIED"},
        // Forwarded: the copy cannot serve this request.
        {"/t18-no-validator", With({"Cache-Control: max-age=1"}), With({"Cache-Control: max-age=1"}), "",
         "forwarded: " + stale1 + ", and the copy has no ETag or Last-Modified to validate with; stored in the cache", "TCP_MISS"},
        {"/t19-if-match", With(etag600), With(etag600), "If-Match: \"v9\"\r\n",
         "forwarded: If-Match is for the origin to evaluate; stored in the cache", "TCP_MISS"},
        {"/t20-only-if-cached-stale", With(etag1), With(etag1), "Cache-Control: only-if-cached\r\n",
         "not served: only-if-cached, and " + stale1, "NONE"},
        // Not in the cache: not served, stored, or the reason it was not stored.
        {"/t25-only-if-cached", std::nullopt, With({}), "Cache-Control: only-if-cached\r\n",
         "not served: only-if-cached and not in the cache", "NONE"},
        {"/t26-bare/?query=1", std::nullopt, With({}), "",
         R"(not served: a query right behind the last "/" is never taken from the cache)", "TCP_MISS"},
        {"/t27-stored", std::nullopt, With({"ETag: \"v1\""}), "", "stored in the cache", "TCP_MISS"},
        {"/t28-status", std::nullopt, With({"ETag: \"v1\""}, "302 Found"), "",
         "not stored: status 302 without max-age, s-maxage or Expires", "TCP_MISS"},
        {"/t38-nothing", std::nullopt, With({}), "",
         "not stored: no max-age, s-maxage, Expires, ETag or Last-Modified: it could never be reused", "TCP_MISS"},
        {"/t29-credentials", std::nullopt, With({"Cache-Control: max-age=60"}), "Authorization: Basic dXNlcjpwYXNz\r\n",
         R"(not stored: response to a request with credentials \(Authorization\) without public, s-maxage or must-revalidate)", "TCP_MISS"},
        {"/t30-request-no-store", std::nullopt, With({"Cache-Control: max-age=60"}), "Cache-Control: no-store\r\n",
         "not stored: the request says Cache-Control no-store", "TCP_MISS"},
        {"/t31-no-store", std::nullopt, With({"Cache-Control: no-store"}), "",
         "not stored: Cache-Control no-store", "TCP_MISS"},
        {"/t32-private", std::nullopt, With({"Cache-Control: private"}), "",
         "not stored: Cache-Control private", "TCP_MISS"},
        {"/t33-cookie", std::nullopt, With({"Set-Cookie: session=1", "Cache-Control: max-age=60"}), "",
         R"(not stored: it sets a cookie \(Set-Cookie\))", "TCP_MISS"},
        {"/t34-vary", std::nullopt, With({"Vary: *", "Cache-Control: max-age=60"}), "",
         R"(not stored: Vary: \* \(no later request can be shown to match it\))", "TCP_MISS"},
        {"/t35-gzip", std::nullopt, With({"Content-Encoding: gzip", "Cache-Control: max-age=60"}), "",
         "not stored: Content-Encoding gzip", "TCP_MISS"},
        {"/t36-empty", std::nullopt, With({"Cache-Control: max-age=60"}, "200 OK", ""), "", "stored in the cache", "TCP_MISS"},
        {"/t37-too-big", std::nullopt, With({"Cache-Control: max-age=60"}, "200 OK", std::string(5000, 'x')), "",
         "not stored: 5000 octets exceed MaxObjectSize 4096", "TCP_MISS"},
    };
    // clang-format on
    for (const DecisionCase& c : cases)
        answers[c.path] = c.stored ? *c.stored : c.answer;

    // First the copies, then (once they are old enough for the age rules) the requests judged.
    for (const DecisionCase& c : cases)
        if (c.stored) {
            ASSERT_EQ(test::StatusLineOf(Fetch(c.path)), "HTTP/1.1 200 OK") << c.path;
        }
    test::RunFor(2100);
    for (const DecisionCase& c : cases) {
        answers[c.path] = c.answer;
        context.settings.HeadEnabled = c.head;
        const std::string response = Fetch(c.path, c.requestExtra);
        EXPECT_FALSE(response.empty()) << c.path;
    }
    // The engine reports each request as it ends; the window shows them at its own pace.
    const int expected = static_cast<int>(cases.size()) +
                         static_cast<int>(std::count_if(cases.begin(), cases.end(), [](auto& c) { return c.stored; }));
    ASSERT_TRUE(RunUntil([&] { return List()->Model()->Count() == expected; }, 3000)) << List()->Model()->Count();

    window->tabProxy->SetTab(frmMain::TabRequests);
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.path);
        Filter(c.path.substr(0, 5)); // "/t07-": this case's rows only
        ASSERT_EQ(List()->ShownRows(), c.stored ? 2 : 1);
        EXPECT_EQ(Cell(0, RequestModel::ColUrl).toStdString(), Url(c.path));
        EXPECT_EQ(Cell(0, RequestModel::ColResult).toStdString(), c.result);
        ClickRow(0);
        EXPECT_TRUE(FullMatch(Decision(), "Cache decision: " + c.decision)) << Decision().toStdString();
        if (c.stored) {
            ClickRow(1); // the older row: the copy as it was stored
            EXPECT_EQ(Decision(), QStringLiteral("Cache decision: stored in the cache"));
            EXPECT_EQ(Cell(1, RequestModel::ColResult), QStringLiteral("TCP_MISS"));
        }
    }
    // Hits and misses as the origin saw them: a copy served from the cache got no second GET,
    // a validated one got one conditional GET, and no HEAD request went anywhere.
    EXPECT_EQ(Seen("GET", "/t01-fresh-max-age"), 1);
    EXPECT_EQ(Seen("GET", "/t06-stale-etag"), 2);
    EXPECT_EQ(Seen("GET", "/t16-etag-changed"), 2);
    EXPECT_EQ(Seen("HEAD", "/t15-head-enabled"), 0);

    Filter("/t16-");
    ClickRow(0);
    test::SaveScreenshot(window.get(), "frmMain_Requests");
}

TEST_F(RequestsTabTest, RequestsThatEndWhileTheTabIsClosedShowWhenItOpens)
{
    window->tabProxy->SetTab(frmMain::TabLog);
    for (const char* path : {"/closed/1", "/closed/2", "/closed/3"})
        ASSERT_FALSE(Fetch(path).empty()) << path;
    test::RunFor(3 * frmMain::RequestsMs);
    EXPECT_EQ(List()->Model()->Count(), 0); // nothing drawn off screen
    window->tabProxy->SetTab(frmMain::TabRequests);
    ASSERT_EQ(List()->Model()->Count(), 3);
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(Cell(row, RequestModel::ColUrl).toStdString(), Url("/closed/" + std::to_string(3 - row)));
}

TEST_F(RequestsTabTest, RequestsOtherThanGetSayTheyWentToTheOrigin)
{
    for (const std::string method : {"HEAD", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        TestClient c(context.settings.ListeningPort);
        ASSERT_TRUE(c.WaitConnected());
        const std::string body = method == "POST" ? "a=1" : "";
        c.Send(method + " " + Url("/" + method) + " HTTP/1.1\r\nHost: " + origin.Authority() +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_FALSE(c.ReadResponse(method).empty());
    }
    ASSERT_TRUE(RunUntil([&] { return List()->Model()->Count() == 3; }, 3000));
    for (int row = 0; row < 3; ++row) {
        ClickRow(row);
        EXPECT_EQ(Decision(),
                  QStringLiteral("Cache decision: forwarded: only GET requests are answered from the cache"))
            << row;
    }
    EXPECT_EQ(Seen("HEAD", "/HEAD") + Seen("POST", "/POST") + Seen("DELETE", "/DELETE"), 3);
}

TEST_F(RequestsTabTest, AChunkedBodyThatOutgrowsTheLimitIsNotStoredAndSaysSo)
{
    // No length to judge by in advance: the limit is found while the body is written.
    context.settings.MaxObjectSize = 4096;
    window->Engine().SettingsChanged();
    const std::string chunk(3000, 'x');
    test::TestOrigin chunked([&](const test::ReceivedRequest&) {
        return "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + chunk +
               "\r\nbb8\r\n" + chunk + "\r\n0\r\n\r\n";
    });
    TestClient c(context.settings.ListeningPort);
    ASSERT_TRUE(c.WaitConnected());
    c.Send("GET http://" + chunked.Authority() + "/chunked-big HTTP/1.1\r\nHost: " + chunked.Authority() + "\r\n\r\n");
    const std::string response = c.ReadResponse();
    EXPECT_NE(response.find(chunk + "\r\n0\r\n"), std::string::npos);
    ASSERT_TRUE(RunUntil([&] { return List()->Model()->Count() == 1; }, 3000));
    ClickRow(0);
    EXPECT_EQ(Decision(), QStringLiteral("Cache decision: not stored: the body passed MaxObjectSize 4096"));
    RequestHeaderRecord request;
    request.Url = chunked.Authority() + "/chunked-big";
    CacheRow row;
    EXPECT_FALSE(context.cache->Resource_Exist_Into_Cache(request, row));
}

TEST_F(RequestsTabTest, ABodyThatEndsEarlyIsNotStoredAndSaysSo)
{
    // An origin that promises 100 octets, sends 40 and hangs up.
    test::TestOrigin cut([](const test::ReceivedRequest&) {
        return "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x');
    });
    cut.closeAfterAnswer = true;
    TestClient c(context.settings.ListeningPort);
    ASSERT_TRUE(c.WaitConnected());
    c.Send("GET http://" + cut.Authority() + "/cut HTTP/1.1\r\nHost: " + cut.Authority() + "\r\n\r\n");
    EXPECT_TRUE(c.WaitClosed());
    ASSERT_TRUE(RunUntil([&] { return List()->Model()->Count() == 1; }, 3000));
    window->tabProxy->SetTab(frmMain::TabRequests);
    ClickRow(0);
    EXPECT_EQ(Decision(), QStringLiteral("Cache decision: not stored: the body did not arrive whole"));
    EXPECT_EQ(Cell(0, RequestModel::ColResult), QStringLiteral("TCP_MISS_ABORTED"));
    RequestHeaderRecord request;
    request.Url = cut.Authority() + "/cut";
    CacheRow row;
    EXPECT_FALSE(context.cache->Resource_Exist_Into_Cache(request, row));
}

TEST_F(RequestsTabTest, TheFilterNarrowsByAnyColumnOrTheDecisionNewestFirst)
{
    answers["/f1/page.html"] = With({"Cache-Control: max-age=600", "ETag: \"f1\""});
    answers["/f2/secret.html"] = With({"Cache-Control: private"});
    answers["/f3/missing.html"] = With({}, "404 Not Found");
    for (const char* path : {"/f1/page.html", "/f2/secret.html", "/f3/missing.html", "/f1/page.html"})
        ASSERT_FALSE(Fetch(path).empty()) << path;
    TestClient post(context.settings.ListeningPort);
    ASSERT_TRUE(post.WaitConnected());
    post.Send("POST " + Url("/f4/form") + " HTTP/1.1\r\nHost: " + origin.Authority() +
              "\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_FALSE(post.ReadResponse().empty());
    ASSERT_TRUE(RunUntil([&] { return List()->Model()->Count() == 5; }, 3000));
    window->tabProxy->SetTab(frmMain::TabRequests);

    // Newest on top: the POST, then the second fetch of the page.
    EXPECT_EQ(Cell(0, RequestModel::ColMethod), QStringLiteral("POST"));
    EXPECT_EQ(Cell(1, RequestModel::ColUrl).toStdString(), Url("/f1/page.html"));
    EXPECT_EQ(Cell(4, RequestModel::ColUrl).toStdString(), Url("/f1/page.html"));
    EXPECT_EQ(List()->lblCount->text(), QStringLiteral("5 requests"));

    struct Case {
        std::string text;
        std::vector<std::string> urls; // the rows left, newest first
    } cases[] = {
        {"page.HTML", {Url("/f1/page.html"), Url("/f1/page.html")}},       // any letter case
        {"not stored", {Url("/f3/missing.html"), Url("/f2/secret.html")}}, // words of the decision
        {"refresh_unmodified", {Url("/f1/page.html")}},                    // the result code
        {"404", {Url("/f3/missing.html")}},                                // the status
        {"post", {Url("/f4/form")}},                                       // the method
        {"127.0.0.1",
         {Url("/f4/form"), Url("/f1/page.html"), Url("/f3/missing.html"), Url("/f2/secret.html"),
          Url("/f1/page.html")}}, // the client
        {"nothing like this", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Filter(c.text);
        ASSERT_EQ(List()->ShownRows(), static_cast<int>(c.urls.size()));
        for (std::size_t k = 0; k < c.urls.size(); ++k)
            EXPECT_EQ(Cell(static_cast<int>(k), RequestModel::ColUrl).toStdString(), c.urls[k]) << k;
        EXPECT_EQ(List()->lblCount->text(), c.urls.size() == 5 ? QStringLiteral("5 requests")
                                                               : QStringLiteral("%1 of 5 requests").arg(c.urls.size()));
    }
    // Requests that arrive while a filter is set are filtered too; clearing shows all again.
    Filter("missing");
    ASSERT_FALSE(Fetch("/f3/missing.html").empty());
    ASSERT_FALSE(Fetch("/f1/page.html").empty());
    ASSERT_TRUE(RunUntil([&] { return List()->Model()->Count() == 7; }, 3000));
    EXPECT_EQ(List()->ShownRows(), 2);
    List()->txtFilter->clear();
    EXPECT_EQ(List()->ShownRows(), 7);
    EXPECT_EQ(Cell(0, RequestModel::ColUrl).toStdString(), Url("/f1/page.html"));
    Filter("POST");
    ClickRow(0);
    EXPECT_EQ(Decision(), QStringLiteral("Cache decision: forwarded: only GET requests are answered from the cache"));
    // "Clear" empties it with the other displays.
    QTest::mouseClick(window->cmdClearLog, Qt::LeftButton);
    EXPECT_EQ(List()->Model()->Count(), 0);
    EXPECT_TRUE(List()->txtDetails->toPlainText().isEmpty());
}

TEST_F(RequestsTabTest, RowsCopyAsTabSeparatedTextAndTheMenuCopiesTheUrlOrShowsTheCopyInTheCache)
{
    answers["/copy/none"] = PlannedAnswer{"200 OK", {"Cache-Control: no-store"}, "not kept"};
    for (const char* path : {"/copy/a", "/copy/b", "/copy/none"})
        ASSERT_FALSE(Fetch(path).empty()) << path;
    ASSERT_TRUE(RunUntil(
        [&] {
            window->FlushDisplays();
            return List()->Model()->Count() == 3;
        },
        3000));
    QTableView* grid = List()->grdRequests;
    EXPECT_EQ(grid->model()->headerData(RequestModel::ColUser, Qt::Horizontal).toString(), QStringLiteral("User"));
    EXPECT_EQ(Cell(0, RequestModel::ColUser), QStringLiteral("-")); // no proxy user
    Transaction named;
    named.user = "alice";
    EXPECT_EQ(RequestModel::CellText(named, RequestModel::ColUser), QStringLiteral("alice"));

    // Ctrl+C: the selected rows, newest on top, their cells separated by tabs.
    grid->setFocus();
    grid->selectionModel()->select(QItemSelection(grid->model()->index(1, 0), grid->model()->index(2, 0)),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QApplication::clipboard()->clear();
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    const QStringList lines = QApplication::clipboard()->text().split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << QApplication::clipboard()->text().toStdString();
    for (int k = 0; k < 2; ++k) {
        const QStringList cells = lines[k].split(u'\t');
        ASSERT_EQ(cells.size(), RequestModel::ColumnCount);
        EXPECT_EQ(cells[RequestModel::ColUrl].toStdString(), Url(k == 0 ? "/copy/b" : "/copy/a"));
        EXPECT_EQ(cells[RequestModel::ColMethod], QStringLiteral("GET"));
        EXPECT_EQ(cells[RequestModel::ColResult], Cell(k + 1, RequestModel::ColResult));
    }

    // The context menu of a row: Copy URL, Copy row, Show in Cache.
    const QPoint at = grid->visualRect(grid->model()->index(2, RequestModel::ColUrl)).center();
    emit grid->customContextMenuRequested(at);
    ASSERT_TRUE(List()->mnuRequest->isVisible());
    QStringList items;
    for (QAction* a : List()->mnuRequest->actions())
        items << a->text();
    EXPECT_EQ(items, (QStringList{QStringLiteral("Copy &URL"), QStringLiteral("&Copy row"),
                                  QStringLiteral("Show in Cac&he")}));
    List()->mnuRequest->hide();
    List()->mnuCopyUrl->trigger();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), Url("/copy/a"));
    List()->mnuShowInCache->trigger();
    EXPECT_EQ(window->tabProxy->Tab(), frmMain::TabCache);
    ASSERT_NE(window->fraCache->Selected(), nullptr);
    EXPECT_EQ(window->fraCache->Selected()->row.Resource, Key("/copy/a"));
    // A request with no copy says so there.
    window->tabProxy->SetTab(frmMain::TabRequests);
    List()->SelectRow(0);
    List()->mnuShowInCache->trigger();
    EXPECT_EQ(window->fraCache->Selected(), nullptr);
    EXPECT_TRUE(window->fraCache->lblVerdict->text().contains(QStringLiteral("No copy of")));
}

TEST_F(RequestsTabTest, MethodAndResultAreNeverCutAtTheDesignSize)
{
    const QFontMetrics metrics = List()->grdRequests->fontMetrics();
    for (const auto& [column, widest] :
         {std::pair{RequestModel::ColMethod, "CONNECT"}, std::pair{RequestModel::ColResult, "TCP_REFRESH_UNMODIFIED"}})
        EXPECT_GE(List()->grdRequests->columnWidth(column), metrics.horizontalAdvance(QString::fromLatin1(widest)) + 8)
            << widest;
}

TEST_F(RequestsTabTest, SelectingARequestShowsItsFourHeaderBlocksWithSecretsHidden)
{
    answers["/h/private"] = With({"Cache-Control: private", "Set-Cookie: token=origin-secret-7", "X-Origin: yes"});
    TestClient c(context.settings.ListeningPort);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(
        "GET http://user:url-secret-5@" + origin.Authority() + "/h/private HTTP/1.1\r\nHost: " + origin.Authority() +
        "\r\nAuthorization: Basic c2VjcmV0OnBhc3N3b3JkLTE=\r\nCookie: sid=cookie-secret-3\r\nX-Client: hello\r\n\r\n");
    ASSERT_EQ(test::StatusLineOf(c.ReadResponse()), "HTTP/1.1 200 OK");
    ASSERT_TRUE(RunUntil([&] { return List()->Model()->Count() == 1; }, 3000));
    window->tabProxy->SetTab(frmMain::TabRequests);
    ClickRow(0);

    const QString details = List()->txtDetails->toPlainText();
    auto block = [&](const QString& heading, const QString& next) {
        const qsizetype from = details.indexOf(heading);
        const qsizetype to = next.isEmpty() ? details.size() : details.indexOf(next);
        EXPECT_GE(from, 0) << heading.toStdString();
        EXPECT_GT(to, from) << heading.toStdString();
        return details.mid(from, to - from);
    };
    const QString fromClient =
        block(QStringLiteral("Received from the client:"), QStringLiteral("Sent to the origin:"));
    const QString toOrigin = block(QStringLiteral("Sent to the origin:"), QStringLiteral("Received from the origin:"));
    const QString fromOrigin =
        block(QStringLiteral("Received from the origin:"), QStringLiteral("Sent to the client:"));
    const QString toClient = block(QStringLiteral("Sent to the client:"), QString());
    // Each block is the one it names.
    EXPECT_TRUE(fromClient.contains(QStringLiteral("X-Client: hello"))) << fromClient.toStdString();
    // User information is taken out of the URI before anything reads the request.
    EXPECT_TRUE(fromClient.contains(QString::fromStdString("GET http://" + origin.Authority() + "/h/private HTTP/1.1")))
        << fromClient.toStdString();
    EXPECT_TRUE(toOrigin.contains(QStringLiteral("GET /h/private HTTP/1.1"))) << toOrigin.toStdString();
    EXPECT_TRUE(fromOrigin.contains(QStringLiteral("X-Origin: yes"))) << fromOrigin.toStdString();
    EXPECT_TRUE(toClient.contains(QStringLiteral("HTTP/1.1 200 OK"))) << toClient.toStdString();
    for (const QString& b : {fromClient, toOrigin}) {
        EXPECT_TRUE(b.contains(QStringLiteral("Authorization: <hidden>"))) << b.toStdString();
        EXPECT_TRUE(b.contains(QStringLiteral("Cookie: <hidden>"))) << b.toStdString();
    }
    EXPECT_TRUE(fromOrigin.contains(QStringLiteral("Set-Cookie: <hidden>"))) << fromOrigin.toStdString();
    // No secret anywhere on the tab.
    for (const char* secret : {"url-secret-5", "c2VjcmV0OnBhc3N3b3JkLTE=", "cookie-secret-3", "origin-secret-7"}) {
        EXPECT_FALSE(details.contains(QString::fromLatin1(secret))) << secret;
        for (int col = 0; col < RequestModel::ColumnCount; ++col)
            EXPECT_FALSE(Cell(0, col).contains(QString::fromLatin1(secret))) << secret;
    }
    EXPECT_EQ(Decision(), QStringLiteral("Cache decision: not stored: response to a request with credentials "
                                         "(Authorization) without public, s-maxage or must-revalidate"));

    // Requests that arrive meanwhile go on top; the one selected stays selected and shown.
    ASSERT_FALSE(Fetch("/h/later").empty());
    ASSERT_TRUE(RunUntil([&] { return List()->Model()->Count() == 2; }, 3000));
    EXPECT_EQ(List()->txtDetails->toPlainText(), details);
    EXPECT_EQ(Cell(0, RequestModel::ColUrl).toStdString(), Url("/h/later"));
    const QModelIndexList selected = List()->grdRequests->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.front().row(), 1);
}

TEST(SecretsShown, HeaderValuesAndUrlPasswordsAreHidden)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"GET http://u:pw@h/x HTTP/1.1\r\nAuthorization: Basic abc\r\n\r\n",
         "GET http://u:<hidden>@h/x HTTP/1.1\r\nAuthorization: <hidden>\r\n\r\n"},
        {"GET http://u@h/x HTTP/1.1\r\n", "GET http://u@h/x HTTP/1.1\r\n"},               // no password
        {"GET /a@b HTTP/1.1\r\n", "GET /a@b HTTP/1.1\r\n"},                               // not userinfo
        {"GET http://h/p?to=a:b@c HTTP/1.1\r\n", "GET http://h/p?to=a:b@c HTTP/1.1\r\n"}, // in the query
        {"HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nSet-Cookie2: b\r\n",
         "HTTP/1.1 200 OK\r\nset-cookie: <hidden>\r\nSet-Cookie2: <hidden>\r\n"},
        {"X\r\nProxy-Authorization: Basic x\r\nCookie: c=1\r\nX-Csrf-Token: t\r\nAccept: kept\r\n",
         "X\r\nProxy-Authorization: <hidden>\r\nCookie: <hidden>\r\nX-Csrf-Token: <hidden>\r\nAccept: kept\r\n"},
        {"GET http://u:pw@h/x HTTP/1.1\rSet-Cookie: s\r\n", // what follows a bare CR is judged as a line
         "GET http://u:<hidden>@h/x HTTP/1.1\rSet-Cookie: <hidden>\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HideSecrets(c.in), c.out) << c.in;
}

} // namespace
} // namespace vp
