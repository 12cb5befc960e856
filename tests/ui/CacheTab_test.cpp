// The "Cache" tab over the cache the running proxy filled: the index as a sortable table with
// a filter and totals, "Purge" (row and file go), and "Revalidate now" with its verdict.
#include "config/Configuration.h"
#include "http/HttpDate.h"
#include "platform/System.h"
#include "tests/ui/CachingWindow.h"
#include "ui/CacheList.h"

#include <QClipboard>
#include <QDateTime>
#include <QHeaderView>
#include <QRegularExpression>
#include <filesystem>

namespace vp {
namespace {

namespace fs = std::filesystem;
using test::PlannedAnswer;
using test::RunUntil;

// Drives the cache tab of a real window over copies that a proxy stored from planned origin
// answers, and checks the table, the totals, purging and revalidation. A test plans an answer,
// fetches it through the proxy and confirms the index entry, then opens the tab and works it with
// simulated mouse and key events. Outcomes are compared across the visible rows, the cache index,
// the body files on disk and the number of requests the origin saw. Revalidation runs on the event
// loop, so tests pump that loop until the validator stops before they read the verdict.
class CacheTabTest : public test::CachingWindowTest {
protected:
    CacheFrame* Tab() { return window->fraCache; }
    void Open()
    {
        window->tabProxy->SetTab(frmMain::TabCache); // read when it is opened
        ASSERT_TRUE(Tab()->isVisible());
    }
    // Reads through the model the view shows, so `row` counts the rows as they are sorted and
    // filtered at that moment, not in the order they were stored.
    QString Cell(int row, int column) const
    {
        return window->fraCache->grdCache->model()->index(row, column).data().toString();
    }
    // Clicks the middle of the row's size cell with a real mouse event, so that selection takes
    // the same path as for a user.
    void ClickRow(int row)
    {
        QTableView* grid = Tab()->grdCache;
        const QModelIndex index = grid->model()->index(row, CacheModel::ColSize);
        // The click goes to viewport coordinates, so the row has to be scrolled into view first;
        // otherwise the point could lie outside the viewport.
        grid->scrollTo(index);
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(index).center());
    }
    void ClickHeader(int column)
    {
        QHeaderView* header = Tab()->grdCache->horizontalHeader();
        // The section position is relative to the viewport and takes horizontal scrolling into
        // account; half the section's width puts the click in its middle, away from the edges
        // where a drag would resize it.
        const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    }
    // Stores `path` through the proxy.
    void Store(const std::string& path, PlannedAnswer answer)
    {
        // The answer must be in place before the fetch, because the origin is asked during it.
        answers[path] = std::move(answer);
        ASSERT_EQ(test::StatusLineOf(Fetch(path)), "HTTP/1.1 200 OK") << path;
        CacheRow row;
        ASSERT_TRUE(Stored(path, &row)) << path;
    }
    // Looks `path` up in the cache index itself, independent of what the tab shows. `row` is
    // overwritten even when nothing was found, so use it only after a true result.
    bool Stored(const std::string& path, CacheRow* row = nullptr)
    {
        RequestHeaderRecord request;
        request.Url = Key(path);
        CacheRow found;
        const bool there = context.cache->Resource_Exist_Into_Cache(request, found);
        if (row)
            *row = found;
        return there;
    }
};

// Anchors the pattern at both ends, so extra text before or after a match makes it fail.
bool FullMatch(const QString& text, const std::string& pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromStdString(pattern)))
        .match(text)
        .hasMatch();
}

TEST_F(CacheTabTest, ListsTheIndexWithItsColumnsSortsFiltersAndTotals)
{
    // A failed ASSERT inside a helper returns from that helper only; this macro makes the test
    // stop as well, instead of going on with a copy that was not stored.
    ASSERT_NO_FATAL_FAILURE(
        Store("/c/a.css", {"200 OK", {"Cache-Control: max-age=600", "ETag: \"a1\""}, std::string(100, 'a')}));
    ASSERT_NO_FATAL_FAILURE(Store("/c/b.js", {"200 OK",
                                              {"Expires: " + HttpDate(DateTime{platform::UtcNowSeconds() + 7200}),
                                               "Last-Modified: Sat, 29 Oct 2005 19:43:31 GMT"},
                                              std::string(3000, 'b')}));
    ASSERT_NO_FATAL_FAILURE(
        Store("/c/c.png", {"200 OK", {"Content-Type: image/png", "ETag: \"c1\""}, std::string(1000, 'c')}));
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(Tab()->ShownRows(), 3);
    // The bodies are 100 + 3000 + 1000 = 4100 bytes, and 4100 / 1024 gives 4.0 KiB; the tooltip
    // keeps the exact figure that the rounding hides.
    EXPECT_EQ(Tab()->lblTotals->text(), QStringLiteral("3 entries, 4.0 KiB on disk of 2048 MiB (0 %)"));
    EXPECT_EQ(Tab()->lblTotals->toolTip(), QStringLiteral("4100 bytes in the body files of the cache"));

    // Sorted by resource to begin with; each column from the index and the body file.
    CacheRow a;
    ASSERT_TRUE(Stored("/c/a.css", &a));
    EXPECT_EQ(Cell(0, CacheModel::ColResource).toStdString(), Url("/c/a.css")); // the full URL
    EXPECT_EQ(Cell(0, CacheModel::ColSize), QStringLiteral("100 B"));
    // 3000 / 1024 is 2.93, shown with one decimal.
    EXPECT_EQ(Cell(1, CacheModel::ColSize), QStringLiteral("2.9 KiB"));
    EXPECT_EQ(Tab()->grdCache->model()->index(1, CacheModel::ColSize).data(Qt::ToolTipRole).toString(),
              QStringLiteral("3000 bytes"));
    EXPECT_EQ(Cell(0, CacheModel::ColETag), QStringLiteral("\"a1\""));
    // Time passes between storing and reading, so both a full 10 minutes and 9 minutes with some
    // seconds are accepted.
    EXPECT_TRUE(FullMatch(Cell(0, CacheModel::ColLeft), R"(max-age 600: (10 min 0|9 min \d\d?) s left)"))
        << Cell(0, CacheModel::ColLeft).toStdString();
    EXPECT_TRUE(Cell(0, CacheModel::ColLastModified).isEmpty());
    EXPECT_EQ(Cell(0, CacheModel::ColFile).toStdString(), a.FullPath());
    EXPECT_TRUE(fs::is_regular_file(a.FullPath()));
    // rfind with position 0 tests for a prefix: the body file has to lie below the Cache folder of
    // this test's own temp folder.
    EXPECT_EQ(a.FullPath().rfind(app.Path() + "/Cache/", 0), 0u) << a.FullPath();
    EXPECT_TRUE(FullMatch(Cell(0, CacheModel::ColStored), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"));
    // The Expires value was computed before the fetch, so the two hours may already have dropped
    // to 1 h 59 min.
    EXPECT_TRUE(FullMatch(Cell(1, CacheModel::ColLeft), R"(Expires: (2 h 0|1 h 59) min left)"))
        << Cell(1, CacheModel::ColLeft).toStdString();
    // The header gives GMT while the cell shows local time; converting the expected value with
    // QDateTime keeps the check independent of the machine's time zone.
    EXPECT_EQ(Cell(1, CacheModel::ColLastModified),
              QDateTime::fromSecsSinceEpoch(MakeDateTime(2005, 10, 29, 19, 43, 31).seconds)
                  .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    EXPECT_EQ(Cell(2, CacheModel::ColLeft), QStringLiteral("no expiry stored"));

    // A click on a column header sorts by it, a second click the other way round.
    struct Sort {
        int column;
        std::vector<std::string> order; // the paths, top to bottom
    } sorts[] = {
        {CacheModel::ColSize, {"/c/a.css", "/c/c.png", "/c/b.js"}},
        {CacheModel::ColSize, {"/c/b.js", "/c/c.png", "/c/a.css"}},
        {CacheModel::ColLeft, {"/c/a.css", "/c/b.js", "/c/c.png"}}, // 10 minutes, 2 hours, none
        {CacheModel::ColResource, {"/c/a.css", "/c/b.js", "/c/c.png"}},
    };
    // The entries build on one another: the second click on the size column reverses the first,
    // while moving to another column starts ascending again. Reordering the table would change the
    // expected orders. The copy without an expiry sorts after those that have one.
    for (const Sort& s : sorts) {
        SCOPED_TRACE(s.column);
        ClickHeader(s.column);
        for (int r = 0; r < 3; ++r)
            EXPECT_EQ(Cell(r, CacheModel::ColResource).toStdString(), Url(s.order[static_cast<std::size_t>(r)])) << r;
    }

    // The filter matches the resource, the ETag, the type or the file; the totals say so.
    struct Case {
        // The filter text is typed key by key. "b.JS" finds /c/b.js, so letter case does not
        // count, and "/c/" is part of all three URLs.
        std::string text;
        int rows;
    } filters[] = {{"b.JS", 1}, {"\"a1\"", 1}, {"image/png", 1}, {"/c/", 3}, {"nothing", 0}};
    for (const Case& f : filters) {
        SCOPED_TRACE(f.text);
        Tab()->txtFilter->clear();
        QTest::keyClicks(Tab()->txtFilter, QString::fromStdString(f.text));
        EXPECT_EQ(Tab()->ShownRows(), f.rows);
        // The "n of 3" form appears only while rows are hidden; the size still covers the whole
        // cache, so even with no row shown it stays at 4.0 KiB.
        EXPECT_EQ(Tab()->lblTotals->text(),
                  f.rows == 3 ? QStringLiteral("3 entries, 4.0 KiB on disk of 2048 MiB (0 %)")
                              : QStringLiteral("%1 of 3 entries, 4.0 KiB on disk of 2048 MiB (0 %)").arg(f.rows));
    }
    // The last filter matches nothing and would hide the new row awaited below.
    Tab()->txtFilter->clear();

    // What the proxy stores from now on shows while the tab is open.
    ASSERT_NO_FATAL_FAILURE(Store("/c/d.txt", {"200 OK", {"ETag: \"d1\""}, std::string(10, 'd')}));
    // The test does not reopen or refresh the tab here; the new row has to arrive by itself while
    // the event loop runs.
    ASSERT_TRUE(RunUntil([&] { return Tab()->ShownRows() == 4; }, 3000));
    // Ten more bytes make 4110, which still rounds to 4.0 KiB, so the entry count is what shows
    // the change.
    EXPECT_EQ(Tab()->lblTotals->text(), QStringLiteral("4 entries, 4.0 KiB on disk of 2048 MiB (0 %)"));
    ClickRow(Tab()->ShownRowOf(Key("/c/b.js")));
    test::SaveScreenshot(window.get(), "frmMain_Cache");
}

TEST_F(CacheTabTest, TheTotalsShowTheBodiesAgainstCacheSizeMiB)
{
    // With a limit of 1 MiB (1048576 bytes), the body of 524288 bytes is exactly half, which gives
    // a percentage other than the 0 of the default limit.
    context.settings.CacheSizeMiB = 1;
    ASSERT_NO_FATAL_FAILURE(Store("/s/half", {"200 OK", {"Cache-Control: max-age=600"}, std::string(524288, 'h')}));
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Tab()->lblTotals->text(), QStringLiteral("1 entry, 512.0 KiB on disk of 1 MiB (50 %)"));
    EXPECT_TRUE(Tab()->lblTotals->isVisible());
    // Compares the label's width with the width its text needs in its font, since a label that is
    // too narrow would cut the text off without any error.
    EXPECT_GE(Tab()->lblTotals->width(), Tab()->lblTotals->fontMetrics().horizontalAdvance(Tab()->lblTotals->text()))
        << "the whole text shows";
}

TEST_F(CacheTabTest, EachVariantIsARowOfItsOwnThatPurgeRemovesAlone)
{
    answers["/v/page"] = {"200 OK", {"Cache-Control: max-age=600", "Vary: Accept-Language"}, "page"};
    // Fetched directly rather than with Store(), whose index lookup sets just the URL and names no
    // language. Both requests have the same URL, and the Vary header makes them separate copies.
    for (const char* language : {"de", "fr"})
        ASSERT_EQ(test::StatusLineOf(Fetch("/v/page", std::string("Accept-Language: ") + language + "\r\n")),
                  "HTTP/1.1 200 OK");
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(Tab()->ShownRows(), 2);
    EXPECT_EQ(Cell(0, CacheModel::ColVariant), QStringLiteral("accept-language: de"));
    EXPECT_EQ(Cell(1, CacheModel::ColVariant), QStringLiteral("accept-language: fr"));
    EXPECT_NE(Cell(0, CacheModel::ColFile), Cell(1, CacheModel::ColFile));
    QTest::keyClicks(Tab()->txtFilter, QStringLiteral("language: fr"));
    EXPECT_EQ(Tab()->ShownRows(), 1);
    Tab()->txtFilter->clear();

    // ClickRow(1) below relies on this order; if it had changed with the filter, the test would
    // purge the wrong variant.
    EXPECT_EQ(Cell(1, CacheModel::ColVariant), QStringLiteral("accept-language: fr")) << "in the same order again";
    ClickRow(1);
    QTest::mouseClick(Tab()->cmdPurge, Qt::LeftButton);
    ASSERT_EQ(Tab()->ShownRows(), 1);
    EXPECT_EQ(Cell(0, CacheModel::ColVariant), QStringLiteral("accept-language: de"));
    context.settings.HeadEnabled = false; // fresh copies are then served without asking the origin
    // Counting from here separates the next two requests from those that filled the cache: the
    // German one must leave the count alone, the French one must raise it by one.
    const int before = Seen("GET", "/v/page");
    Fetch("/v/page", "Accept-Language: de\r\n");
    EXPECT_EQ(Seen("GET", "/v/page"), before) << "the other variant is still served";
    Fetch("/v/page", "Accept-Language: fr\r\n");
    EXPECT_EQ(Seen("GET", "/v/page"), before + 1);
}

TEST_F(CacheTabTest, ClearCacheAsksFirstNamingTheCopiesAndMiBItRemoves)
{
    ASSERT_NO_FATAL_FAILURE(
        Store("/one", PlannedAnswer{"200 OK", {"Cache-Control: max-age=600"}, std::string(700000, 'a')}));
    ASSERT_NO_FATAL_FAILURE(
        Store("/two", PlannedAnswer{"200 OK", {"Cache-Control: max-age=600"}, std::string(400000, 'b')}));
    // Clear Cache works before the first Start: a new window on the same folder.
    QTest::mouseClick(window->cmdSwitch, Qt::LeftButton);
    // The first window goes before the second opens the same folder, so the second has to find the
    // copies through what is stored there.
    window.reset();
    ProxyContext again;
    again.AppFolder = app.Path();
    frmMain second(again);
    second.show();
    ASSERT_NE(again.cache, nullptr);
    ASSERT_TRUE(second.cmdDeleteCache->isEnabled());
    // "No" comes first because it must leave both copies in place; the question for "Yes" can then
    // name the same 2 copies.
    for (QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
        SCOPED_TRACE(answer == QMessageBox::Yes ? "Yes" : "No");
        test::Script script;
        // The answer is prepared before the click, as the question opens during the click.
        script.AnswerMessage(answer);
        QTest::mouseClick(second.cmdDeleteCache, Qt::LeftButton);
        EXPECT_TRUE(script.Finished());
        ASSERT_EQ(script.messages.size(), 1u);
        EXPECT_EQ(script.messages[0].icon, QMessageBox::Question);
        // 700000 + 400000 = 1100000 bytes, divided by 1048576, is 1.05 and shows as 1.0 MiB.
        EXPECT_TRUE(script.messages[0].text.contains(QStringLiteral("2 copies (1.0 MiB)")))
            << script.messages[0].text.toStdString();
        EXPECT_EQ(again.cache->Cache_Rows().size(), answer == QMessageBox::Yes ? 0u : 2u);
    }
    window = std::make_unique<frmMain>(context); // for TearDown
}

TEST_F(CacheTabTest, TheMenuCopiesTheFullUrlOrTheRowAndPurges)
{
    ASSERT_NO_FATAL_FAILURE(Store("/m/one", PlannedAnswer{"200 OK", {"Cache-Control: max-age=600"}, "one"}));
    Open();
    ASSERT_EQ(Tab()->ShownRows(), 1);
    QTableView* grid = Tab()->grdCache;
    // Emits the signal that a right-click would cause, at the middle of the first row. The test
    // makes no click on a row, so this position is what names the row for the menu.
    emit grid->customContextMenuRequested(grid->visualRect(grid->model()->index(0, 0)).center());
    ASSERT_TRUE(Tab()->mnuCache->isVisible());
    Tab()->mnuCache->hide();
    Tab()->mnuCopyUrl->trigger();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), Url("/m/one"));
    grid->setFocus();
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    QString row = QApplication::clipboard()->text();
    ASSERT_TRUE(row.endsWith(u'\n'));
    // The copied row ends in a newline, which would otherwise stay attached to the last cell after
    // the split.
    row.chop(1);
    const QStringList cells = row.split(u'\t');
    // split() keeps empty parts, so columns without a value still count, and a tab inside a cell
    // would make the count too high.
    ASSERT_EQ(cells.size(), CacheModel::ColumnCount);
    EXPECT_EQ(cells[CacheModel::ColResource].toStdString(), Url("/m/one"));
    test::Script script(3000);
    script.AnswerMessage(QMessageBox::Yes); // in case Purge asks
    Tab()->mnuPurge->trigger();
    EXPECT_FALSE(Stored("/m/one"));
}

TEST_F(CacheTabTest, PurgeRemovesTheRowAndTheFile)
{
    ASSERT_NO_FATAL_FAILURE(Store("/p/keep.txt", {"200 OK", {"Cache-Control: max-age=600"}, "kept"}));
    ASSERT_NO_FATAL_FAILURE(Store("/p/gone.txt", {"200 OK", {"Cache-Control: max-age=600"}, "purged"}));
    // Kept from before the purge, because the path of the body file can't be looked up once the
    // index entry is gone.
    CacheRow gone;
    ASSERT_TRUE(Stored("/p/gone.txt", &gone));
    ASSERT_TRUE(fs::exists(gone.FullPath()));
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_FALSE(Tab()->cmdPurge->isEnabled()); // nothing selected yet
    ClickRow(Tab()->ShownRowOf(Key("/p/gone.txt")));
    ASSERT_NE(Tab()->Selected(), nullptr);
    EXPECT_TRUE(Tab()->cmdPurge->isEnabled());
    QTest::mouseClick(Tab()->cmdPurge, Qt::LeftButton);

    EXPECT_FALSE(fs::exists(gone.FullPath()));
    EXPECT_FALSE(Stored("/p/gone.txt"));
    EXPECT_TRUE(Stored("/p/keep.txt"));
    EXPECT_EQ(Tab()->ShownRows(), 1);
    // -1 means that no shown row has this key.
    EXPECT_EQ(Tab()->ShownRowOf(Key("/p/gone.txt")), -1);
    EXPECT_EQ(Tab()->lblVerdict->text().toStdString(),
              Key("/p/gone.txt") + ": purged, row and file " + gone.FullPath() + " removed");
    // What remains is the 4-byte body "kept".
    EXPECT_EQ(Tab()->lblTotals->text(), QStringLiteral("1 entry, 4 B on disk of 2048 MiB (0 %)"));
    // The next request for it goes to the origin again.
    const int before = Seen("GET", "/p/gone.txt");
    // "purged" is the body planned for this path, so the answer looks the same as before; the
    // origin's request count below proves that it did not come from the cache.
    EXPECT_EQ(test::BodyOf(Fetch("/p/gone.txt")), "purged");
    EXPECT_EQ(Seen("GET", "/p/gone.txt"), before + 1);
}

TEST_F(CacheTabTest, RevalidateNowRunsTheHeadValidationAndShowsItsVerdict)
{
    // One row per outcome: `stored` fills the cache, `now` replaces it at the origin before the
    // HEAD request, and `kept` says whether the copy must survive the verdict.
    struct Case {
        std::string path;
        PlannedAnswer stored;
        PlannedAnswer now; // what the origin answers to the HEAD request
        std::string verdict;
        bool kept;
    } cases[] = {
        {"/r/same",
         {"200 OK", {"ETag: \"v1\""}, "x"},
         {"200 OK", {"ETag: \"v1\""}, "x"},
         "fresh: the HEAD validation found the same ETag",
         true},
        {"/r/changed",
         {"200 OK", {"ETag: \"v1\""}, "x"},
         {"200 OK", {"ETag: \"v2\""}, "x"},
         "stale: ETag changed in the HEAD validation (\"v1\" to \"v2\"); the copy was deleted",
         false},
        {"/r/gone",
         {"200 OK", {"Last-Modified: Sat, 29 Oct 2005 19:43:31 GMT"}, "x"},
         {"404 Not Found", {}, "x"},
         "stale: the HEAD validation was answered with status 404; the copy was deleted",
         false},
        {"/r/plain",
         {"200 OK", {"Cache-Control: max-age=600"}, "x"},
         {"200 OK", {"Cache-Control: max-age=600"}, "x"},
         "not validated: the copy has no ETag or Last-Modified to validate",
         true},
    };
    // Everything is stored before an answer is swapped, so the table holds all four copies when
    // the loop starts.
    for (const Case& c : cases)
        ASSERT_NO_FATAL_FAILURE(Store(c.path, c.stored));
    ASSERT_NO_FATAL_FAILURE(Open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        answers[c.path] = c.now;
        // Read before the click, since a stale verdict deletes the entry and its file path is
        // still needed for the check afterwards.
        CacheRow row;
        ASSERT_TRUE(Stored(c.path, &row));
        const int heads = Seen("HEAD", c.path);
        ClickRow(Tab()->ShownRowOf(Key(c.path)));
        QTest::mouseClick(Tab()->cmdRevalidate, Qt::LeftButton);
        // Checked straight after the click, before the event loop is pumped again and the
        // validation can finish.
        EXPECT_FALSE(Tab()->cmdRevalidate->isEnabled()); // while it runs
        ASSERT_TRUE(RunUntil([&] { return !Tab()->Validator()->Running(); }, 8000));
        // Gives events that are still queued when Running() turns false a chance to be handled
        // before the label, the index and the rows are read.
        test::RunFor(20);
        const std::string shown = Tab()->lblVerdict->text().toStdString();
        const std::string status = c.now.status == "200 OK" ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found";
        // For /r/gone, for example, the text is the key, the verdict naming status 404, and then
        // "(answer: HTTP/1.1 404 Not Found)".
        EXPECT_EQ(shown, Key(c.path) + ": " + c.verdict + " (answer: " + status + ")");
        // The cache's own HEAD request went to the origin, in origin form.
        EXPECT_EQ(Seen("HEAD", c.path), heads + 1);
        // Index, body file and table row must agree; a deletion that missed one of them fails
        // here.
        EXPECT_EQ(Stored(c.path), c.kept);
        EXPECT_EQ(fs::exists(row.FullPath()), c.kept);
        EXPECT_EQ(Tab()->ShownRowOf(Key(c.path)) >= 0, c.kept);
    }
    test::SaveScreenshot(window.get(), "frmMain_Cache_Revalidated");
}

TEST_F(CacheTabTest, RevalidateNowSaysWhenTheOriginCannotBeReached)
{
    // An origin of the test's own, so that it can be shut down while the rest of the fixture keeps
    // running.
    auto gone = std::make_unique<test::TestOrigin>(
        [](const test::ReceivedRequest&) { return test::Response("200 OK", "x", {"ETag: \"g\""}); });
    const std::string authority = gone->Authority();
    {
        // The client lives in this block only; its end closes the client's side of the connection,
        // which the wait below needs to see gone.
        test::TestClient c(context.settings.ListeningPort);
        ASSERT_TRUE(c.WaitConnected());
        c.Send("GET http://" + authority + "/away HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        ASSERT_EQ(test::StatusLineOf(c.ReadResponse()), "HTTP/1.1 200 OK");
    }
    // Stored once the engine has closed the connection, on whichever loop it ran.
    ASSERT_TRUE(RunUntil([&] { return window->Engine().OpenConnections() == 0; }, 3000));
    gone.reset(); // its port is closed now
    ASSERT_NO_FATAL_FAILURE(Open());
    ClickRow(Tab()->ShownRowOf(authority + "/away"));
    QTest::mouseClick(Tab()->cmdRevalidate, Qt::LeftButton);
    ASSERT_TRUE(RunUntil([&] { return !Tab()->Validator()->Running(); }, 8000));
    // No answer arrived, so the verdict carries the connection error and has no "(answer: ...)"
    // part.
    EXPECT_EQ(Tab()->lblVerdict->text().toStdString(),
              authority + "/away: not validated: cannot connect to the origin " + authority + ": connection refused");
    EXPECT_EQ(Tab()->ShownRows(), 1); // the copy stays
}

TEST_F(CacheTabTest, RevalidateNowGoesThroughTheUpstreamProxyWhenOneIsUsed)
{
    // Another proxy engine of ours as the upstream proxy, recording what it is asked.
    ProxyContext upstreamContext;
    upstreamContext.AppFolder = app.Path();
    SetDefaultSettings(upstreamContext.settings);
    test::RecordingView upstreamView;
    // Declared after its context and view, so it is destroyed before them.
    ProxyEngine upstream(upstreamContext, upstreamView);
    const int upstreamPort = test::FreePort();
    ASSERT_TRUE(upstream.StartProxy(upstreamPort));
    // Set before Store(), so the fetch that fills the cache takes the route through the upstream
    // proxy as well as the later HEAD request.
    context.settings.UseProxy = true;
    context.settings.UpstreamProxy = CProxy{"127.0.0.1", upstreamPort};

    ASSERT_NO_FATAL_FAILURE(Store("/u/page", {"200 OK", {"ETag: \"u1\""}, "through two proxies"}));
    ASSERT_NO_FATAL_FAILURE(Open());
    ClickRow(Tab()->ShownRowOf(Key("/u/page")));
    QTest::mouseClick(Tab()->cmdRevalidate, Qt::LeftButton);
    ASSERT_TRUE(RunUntil([&] { return !Tab()->Validator()->Running(); }, 8000));
    EXPECT_EQ(Tab()->lblVerdict->text().toStdString(),
              Key("/u/page") + ": fresh: the HEAD validation found the same ETag (answer: HTTP/1.1 200 OK)");
    // The upstream proxy got the HEAD request and passed it on to the origin.
    bool asked = false;
    // Searches all recorded headers, because the GET that filled the cache went through the same
    // upstream proxy and was recorded too.
    for (const std::string& shown : upstreamView.requestHeaders)
        asked = asked || shown.find("HEAD /u/page HTTP/1.1") != std::string::npos;
    EXPECT_TRUE(asked);
    EXPECT_EQ(Seen("HEAD", "/u/page"), 1);
    upstream.StopProxy();
}

// Uses no fixture: the window stands on an empty folder, and no proxy is started.
TEST(CacheTabWithoutCache, SaysThereIsNoCacheAndOffersNothing)
{
    // Qt quits the application by default when its last window closes, which could end the event
    // loop for other tests in this program.
    QApplication::setQuitOnLastWindowClosed(false);
    test::TempFolder app;
    ProxyContext context;
    context.AppFolder = app.Path();
    // Has to come before the window is made, as it limits the cores that the window's default
    // number of loops is taken from.
    test::RunOnTestEngineThreadsCores();
    frmMain window(context);
    window.show();
    window.tabProxy->SetTab(frmMain::TabCache);
    EXPECT_EQ(window.fraCache->ShownRows(), 0);
    EXPECT_TRUE(window.fraCache->lblVerdict->text().startsWith(QStringLiteral("No cache")));
    for (QPushButton* b : {window.fraCache->cmdPurge, window.fraCache->cmdRevalidate, window.fraCache->cmdRefresh})
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
}

} // namespace
} // namespace vp
