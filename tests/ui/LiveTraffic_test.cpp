// The main window with the proxy running: what it shows of real traffic, that a real font
// draws it, and that it neither slows the proxy down nor stops answering clicks under load.
#include "config/Configuration.h"
#include "engine/EngineGroup.h"
#include "tests/support/LoadClients.h"
#include "tests/support/Loopback.h"
#include "tests/ui/WindowTestSupport.h"
#include "ui/Controls.h"
#include "ui/frmMain.h"

#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QRawFont>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>

namespace vp {
namespace {

using test::RunUntil;

// The processor time of this process, which runs the clients, the origin and both proxies on
// one thread: what the window costs shows in it, while the pauses the machine takes for other
// work do not.
double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(WindowFonts, ARealFontDrawsTheTexts)
{
    EXPECT_FALSE(QFontDatabase::families().isEmpty());
    const QFont font = WindowFont();
    EXPECT_FALSE(QFontInfo(font).family().isEmpty());
    const QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid());
    for (QChar ch : QStringLiteral("Start Config Clear Req Hit Store Resource 0123456789 / ( ) IDLE WAIT"))
        EXPECT_TRUE(raw.supportsCharacter(ch)) << ch.toLatin1();
    auto render = [&](const char* text) {
        QLabel label(QString::fromLatin1(text));
        label.setFont(font);
        label.resize(80, 20);
        return label.grab().toImage();
    };
    // Without a font every letter is the same empty box: two words of one length would match.
    EXPECT_NE(render("Start"), render("Stbrt"));
    EXPECT_NE(render("Start"), render(""));
}

class LiveWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QApplication::setQuitOnLastWindowClosed(false);
        context.AppFolder = app.Path();
        test::RunOnTestEngineThreadsCores();
        window = std::make_unique<frmMain>(context);
        context.settings.ListeningPort = test::FreePort();
        window->show();
        QTest::mouseClick(window->cmdSwitch, Qt::LeftButton);
        ASSERT_TRUE(window->Engine().Listening());
    }
    void TearDown() override
    {
        if (window->Engine().Listening())
            QTest::mouseClick(window->cmdSwitch, Qt::LeftButton);
        window.reset();
    }
    std::string Get(const std::string& path) const
    {
        const std::string authority = origin.Authority();
        return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority +
               "\r\nUser-Agent: window-test\r\nAccept: */*\r\n\r\n";
    }

    test::TempFolder app;
    ProxyContext context;
    std::unique_ptr<frmMain> window;
    test::LightOrigin origin; // keeps nothing of the thousands of requests of the load test
};

TEST_F(LiveWindowTest, ShowsTheTrafficItRelays)
{
    for (const char* path : {"/index.html", "/style.css", "/logo.png"}) {
        test::TestClient client(context.settings.ListeningPort);
        ASSERT_TRUE(client.WaitConnected());
        client.Send(Get(path));
        EXPECT_EQ(test::StatusLineOf(client.ReadResponse()), "HTTP/1.1 200 OK") << path;
    }
    ASSERT_TRUE(RunUntil([&] { return window->txtRequests->text() == QStringLiteral("3 / 0"); }, 3000));
    window->FlushDisplays();
    // Forwarded to the origin itself, so in origin form.
    EXPECT_TRUE(window->txtRequest->toPlainText().contains(QStringLiteral("GET /logo.png HTTP/1.1")));
    EXPECT_TRUE(window->txtRequest->toPlainText().contains(QStringLiteral("Socket ")));
    EXPECT_TRUE(window->txtResponse->toPlainText().contains(QStringLiteral("HTTP/1.1 200 OK")));
    EXPECT_GT(window->lstLog->count(), 3);
    EXPECT_EQ(window->txtCache_Hits->text(), QStringLiteral("0 / 0"));
    test::SaveScreenshot(window.get(), "frmMain");
    test::SaveScreenshot(window.get(), "frmMain_Header");

    window->tabProxy->SetTab(frmMain::TabLog);
    test::SaveScreenshot(window.get(), "frmMain_Log");

    window->tabProxy->SetTab(frmMain::TabStat);
    QTest::mouseClick(window->flxStatistic->viewport(), Qt::LeftButton, {}, QPoint(4, 4));
    ASSERT_EQ(window->flxStatistic->Rows(), 2);
    EXPECT_EQ(window->flxStatistic->TextMatrix(1, 1), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(window->flxStatistic->TextMatrix(1, 3), QStringLiteral("3"));
    test::SaveScreenshot(window.get(), "frmMain_Stat");
}

TEST_F(LiveWindowTest, UnderLoadTheWindowAnswersClicksAndCostsTheProxyLittle)
{
    constexpr int Clients = 50, Each = 40;
    const std::string request = Get("/load");

    // The same engine, on as many loops, with a view that shows nothing, as the console does.
    ProxyContext quietContext;
    quietContext.AppFolder = app.Path();
    SetDefaultSettings(quietContext.settings);
    QuietView quiet;
    EngineGroup quietEngine(quietContext, quiet, window->Engine().Loops());
    const int quietPort = test::FreePort();
    ASSERT_TRUE(quietEngine.StartProxy(quietPort));

    // Clicks posted as the window system would deliver them, timed from post to handler.
    std::vector<qint64> latencies;
    QElapsedTimer clock;
    clock.start();
    qint64 postedAt = -1;
    QObject::connect(window->cmdHit_Clear, &QPushButton::clicked, window.get(), [&] {
        if (postedAt >= 0)
            latencies.push_back(clock.elapsed() - postedAt);
        postedAt = -1;
    });
    QTimer clicker;
    clicker.setInterval(25);
    QObject::connect(&clicker, &QTimer::timeout, &clicker, [&] {
        if (postedAt >= 0)
            return;
        const QPoint centre = window->cmdHit_Clear->rect().center();
        const QPoint global = window->cmdHit_Clear->mapToGlobal(centre);
        postedAt = clock.elapsed();
        QCoreApplication::postEvent(window->cmdHit_Clear, new QMouseEvent(QEvent::MouseButtonPress, centre, global,
                                                                          Qt::LeftButton, Qt::LeftButton, {}));
        QCoreApplication::postEvent(window->cmdHit_Clear, new QMouseEvent(QEvent::MouseButtonRelease, centre, global,
                                                                          Qt::LeftButton, Qt::NoButton, {}));
    });

    auto run = [&](int port, bool clicking) {
        if (clicking)
            clicker.start();
        const double started = ProcessCpuSeconds();
        test::LoadClients load(port, Clients, Each, request);
        const bool done = RunUntil([&] { return load.Done(); }, 120000);
        const double seconds = ProcessCpuSeconds() - started;
        clicker.stop();
        EXPECT_TRUE(done) << load.Answered() << " of " << Clients * Each << " answered";
        return load.Answered() / seconds;
    };
    // Rounds of one run each, back to back and in turn first, so that the machine's own
    // changes of pace touch both alike; the figure is the median of the rounds' ratios.
    constexpr int Rounds = 10;
    std::vector<double> ratios;
    double windowRate = 0, quietRate = 0;
    for (int round = 0; round < Rounds; ++round) {
        double quietRun = 0, windowRun = 0;
        if (round % 2 == 0) {
            quietRun = run(quietPort, false);
            windowRun = run(context.settings.ListeningPort, true);
        } else {
            windowRun = run(context.settings.ListeningPort, true);
            quietRun = run(quietPort, false);
        }
        ratios.push_back(windowRun / quietRun);
        windowRate += windowRun / Rounds;
        quietRate += quietRun / Rounds;
    }
    quietEngine.StopProxy();
    std::sort(ratios.begin(), ratios.end());
    const double ratio = (ratios[Rounds / 2 - 1] + ratios[Rounds / 2]) / 2;
    RecordProperty("window_requests_per_second", std::to_string(windowRate));
    RecordProperty("quiet_requests_per_second", std::to_string(quietRate));
    std::printf("[ load     ] window %.0f requests/s, quiet view %.0f requests/s, median ratio %.2f\n", windowRate,
                quietRate, ratio);

    // Sanitizers slow the two sides unevenly: their run checks everything but the ratio.
    bool timed = true;
#if defined(__SANITIZE_ADDRESS__)
    timed = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    timed = false;
#endif
#endif
    if (timed) {
        EXPECT_GE(ratio, 0.8);
    }
    ASSERT_FALSE(latencies.empty());
    const qint64 worst = *std::max_element(latencies.begin(), latencies.end());
    std::printf("[ load     ] %zu clicks, the slowest handled after %lld ms\n", latencies.size(),
                static_cast<long long>(worst));
    if (timed) {
        EXPECT_LT(worst, 100);
    }
    window->FlushDisplays();
    EXPECT_EQ(window->lstLog->count(), frmMain::LogLimit);
    test::SaveScreenshot(window.get(), "frmMain_Load");
}

} // namespace
} // namespace vp
