// The "Charts" tab: the figures of the minute from real traffic through the running proxy
// (hits, bytes from the cache against bytes fetched, open and refused connections), the
// series drawn from them, and the hour the figures are kept for.
#include "platform/System.h"
#include "tests/ui/CachingWindow.h"
#include "ui/TrafficCharts.h"

#include <QBarSet>
#include <QLineSeries>

namespace vp {
namespace {

using test::RunUntil;

constexpr std::int64_t MinuteMs = 60000;

class ChartsTabTest : public test::CachingWindowTest {
protected:
    // The figures of this minute, once the engine and the window have seen `requests`.
    MinuteFigures ThisMinute() const { return window->Traffic().LastHour(platform::UtcNowMs()).back(); }
};

TEST_F(ChartsTabTest, ShowTheMinuteOfRealTrafficHitsBytesAndConnections)
{
    // Everything below happens within one minute of the clock.
    if (platform::UtcNowMs() % MinuteMs > MinuteMs - 8000)
        test::RunFor(static_cast<int>(MinuteMs - platform::UtcNowMs() % MinuteMs) + 100);

    answers["/ch/cached.bin"] = {"200 OK", {"ETag: \"c1\""}, test::PatternBody(2000)};
    answers["/ch/private.bin"] = {"200 OK", {"Cache-Control: private"}, test::PatternBody(500)};
    std::int64_t fromCache = 0, fetched = 0;
    fetched += static_cast<std::int64_t>(Fetch("/ch/cached.bin").size()); // stored on the way
    for (int k = 0; k < 3; ++k)
        fromCache += static_cast<std::int64_t>(Fetch("/ch/cached.bin").size()); // validated and served
    fetched += static_cast<std::int64_t>(Fetch("/ch/private.bin").size());      // never stored
    ASSERT_EQ(context.counters.CacheHitCount, 3);

    // Two connections fill a limit of two; the next two are refused.
    context.settings.MaximumConnection = 2;
    window->Engine().SettingsChanged();
    ASSERT_TRUE(RunUntil([&] { return window->Engine().OpenConnections() == 0; }, 3000)); // the fetches' have gone
    test::TestClient idle1(context.settings.ListeningPort), idle2(context.settings.ListeningPort);
    ASSERT_TRUE(idle1.WaitConnected());
    ASSERT_TRUE(idle2.WaitConnected());
    ASSERT_TRUE(RunUntil([&] { return window->Engine().OpenConnections() == 2; }, 3000));
    for (int k = 0; k < 2; ++k) {
        test::TestClient refused(context.settings.ListeningPort);
        ASSERT_TRUE(refused.WaitConnected());
        refused.Send(Get("/ch/refused"));
        EXPECT_EQ(test::StatusLineOf(refused.ReadResponse()).substr(9, 3), "403");
    }
    ASSERT_TRUE(RunUntil([&] { return ThisMinute().refused == 2; }, 3000)) << ThisMinute().refused;
    // The refused connections close on their loops' own time.
    ASSERT_TRUE(RunUntil([&] { return window->Engine().OpenConnections() == 2; }, 3000));
    window->Sample_Tick(); // the sample the window takes every second
    EXPECT_EQ(window->Traffic().LastOpen(), 2);

    const MinuteFigures m = ThisMinute();
    EXPECT_EQ(m.requests, 5); // the refused connections are not requests the cache could answer
    EXPECT_EQ(m.hits, 3);
    EXPECT_EQ(m.bytesFromCache, fromCache);
    EXPECT_EQ(m.bytesFetched, fetched);
    EXPECT_EQ(m.refused, 2);
    EXPECT_EQ(m.peakOpen, 2);
    EXPECT_DOUBLE_EQ(m.HitRatio(), 60.0);

    // The charts, drawn when the tab opens: this minute is the last of the hour.
    window->tabProxy->SetTab(frmMain::TabCharts);
    ChartsFrame* charts = window->fraCharts;
    ASSERT_TRUE(charts->isVisible());
    ASSERT_EQ(charts->setFromCache->count(), TrafficStats::Minutes);
    EXPECT_DOUBLE_EQ(charts->setFromCache->at(TrafficStats::Minutes - 1), static_cast<double>(fromCache)); // in bytes
    EXPECT_DOUBLE_EQ(charts->setFetched->at(TrafficStats::Minutes - 1), static_cast<double>(fetched));
    EXPECT_DOUBLE_EQ(charts->setRefused->at(TrafficStats::Minutes - 1), 2.0);
    ASSERT_GE(charts->lineHitRatio->count(), 1);
    EXPECT_EQ(charts->lineHitRatio->points().back(), QPointF(TrafficStats::Minutes - 1, 60.0));
    ASSERT_GE(charts->lineOpen->count(), 1);
    EXPECT_EQ(charts->lineOpen->points().back(), QPointF(TrafficStats::Minutes - 1, 2.0));
    for (const QPointF& p : charts->lineLimit->points())
        EXPECT_EQ(p.y(), 2.0);
    const QString summary = charts->lblSummary->text();
    for (const char* part : {"This minute: 5 requests, hit ratio 60 %", "Open connections now 2",
                             "of MaximumConnection 2", "refused by the limit this hour: 2"})
        EXPECT_TRUE(summary.contains(QString::fromLatin1(part))) << part << " in " << summary.toStdString();
    test::SaveScreenshot(window.get(), "frmMain_Charts");
}

TEST(ChartsScale, TheConnectionsChartIsScaledToTheOpenConnectionsNotToAFarLimit)
{
    ChartsFrame charts(nullptr);
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    struct Case {
        int open, limit;
        double least, most; // of the scale's top
    };
    const Case cases[] = {
        {3, 10000, 3, 10}, // the default limit far above: the few connections fill the chart
        {0, 10000, 1, 2},
        {2, 2, 2, 10}, // a limit near what is open stays in view
        {40, 50, 50, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        TrafficStats stats;
        stats.SampleConnections(now, c.open);
        charts.Show(stats, now, c.limit);
        EXPECT_GE(charts.OpenAxisTop(), c.least);
        EXPECT_LE(charts.OpenAxisTop(), c.most);
    }
}

TEST(TrafficFigures, AreKeptMinuteByMinuteForTheLastHour)
{
    TrafficStats stats;
    const std::int64_t t0 = 29'000'000 * MinuteMs; // the start of a minute
    struct Event {
        std::int64_t at;
        bool hit;
        std::int64_t bytes;
    } events[] = {
        {t0, true, 100},                // minute 0
        {t0 + 59'999, false, 40},       // still minute 0
        {t0 + MinuteMs, true, 7},       // minute 1
        {t0 + 59 * MinuteMs, false, 5}, // minute 59
        {t0 + 61 * MinuteMs, true, 3},  // minute 61: takes the place minute 1 had
    };
    for (const Event& e : events)
        stats.AddRequest(e.at, e.hit, e.hit ? e.bytes : 0, e.hit ? 0 : e.bytes);
    stats.RecordRefusal(t0 + 59 * MinuteMs + 1);
    stats.SampleConnections(t0 + 59 * MinuteMs + 2, 9);
    stats.SampleConnections(t0 + 59 * MinuteMs + 3, 4);

    struct View {
        std::int64_t now;
        int index; // in the hour that ends at `now`
        int requests, hits;
        std::int64_t fromCache, fetched;
        int refused, peakOpen;
    } views[] = {
        {t0 + 59 * MinuteMs + 5, 0, 2, 1, 100, 40, 0, 0},
        {t0 + 59 * MinuteMs + 5, 1, 0, 0, 0, 0, 0, 0}, // minute 1: minute 61 took its place
        {t0 + 59 * MinuteMs + 5, 59, 1, 0, 0, 5, 1, 9},
        {t0 + 59 * MinuteMs + 5, 30, 0, 0, 0, 0, 0, 0},
        {t0 + 61 * MinuteMs, 57, 1, 0, 0, 5, 1, 9}, // minute 59, two minutes before
        {t0 + 61 * MinuteMs, 59, 1, 1, 3, 0, 0, 0},
        {t0 + 61 * MinuteMs, 0, 0, 0, 0, 0, 0, 0}, // minute 2; 0 and 1 are gone
    };
    for (const View& v : views) {
        SCOPED_TRACE(testing::Message() << "minute " << (v.now - t0) / MinuteMs << ", index " << v.index);
        const std::vector<MinuteFigures> hour = stats.LastHour(v.now);
        ASSERT_EQ(hour.size(), static_cast<std::size_t>(TrafficStats::Minutes));
        const MinuteFigures& m = hour[static_cast<std::size_t>(v.index)];
        EXPECT_EQ(m.minute, v.now / MinuteMs - (TrafficStats::Minutes - 1) + v.index);
        EXPECT_EQ(m.requests, v.requests);
        EXPECT_EQ(m.hits, v.hits);
        EXPECT_EQ(m.bytesFromCache, v.fromCache);
        EXPECT_EQ(m.bytesFetched, v.fetched);
        EXPECT_EQ(m.refused, v.refused);
        EXPECT_EQ(m.peakOpen, v.peakOpen);
    }
    EXPECT_EQ(stats.LastOpen(), 4);
    EXPECT_TRUE(
        TrafficStats::IsRefusalLine("Maximum connection reached, Connection request from client 1.2.3.4:5 rejected"));
    EXPECT_FALSE(TrafficStats::IsRefusalLine("Accept connection request from client 1.2.3.4:5"));
}

} // namespace
} // namespace vp
