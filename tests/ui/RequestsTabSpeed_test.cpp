// The proxy's speed with the window's "Requests" tab open, against the same engine with a
// view that shows nothing (as --headless has): 50 kept-alive clients over loopback.
#include "config/Configuration.h"
#include "engine/ProxyEngine.h"
#include "tests/support/LoadClients.h"
#include "tests/support/Loopback.h"
#include "tests/ui/WindowTestSupport.h"
#include "ui/frmMain.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>

namespace vp {
namespace {

using test::RunUntil;

// Sanitizers slow the engine and the window unevenly: their run checks all but the figure.
constexpr bool Timed()
{
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct LoadFigures {
    long answered = 0;
    double perSecond = 0;    // answered per second of wall time
    double perCpuSecond = 0; // per second of this process's CPU time
};

// `clients` kept-alive clients fetching `url` through the proxy at `port` for about a
// second: wrk in a process of its own when it is installed (the clients then cost this
// process nothing), otherwise clients in this process.
LoadFigures Load(int port, const std::string& authority, const std::string& path, int clients)
{
    LoadFigures f;
    const QString wrk = QStandardPaths::findExecutable(QStringLiteral("wrk"));
    const double cpu = ProcessCpuSeconds();
    QElapsedTimer t;
    t.start();
    if (wrk.isEmpty()) {
        test::LoadClients load(port, clients, 40,
                               "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        EXPECT_TRUE(RunUntil([&] { return load.Done(); }, 120000)) << load.Answered() << " answered";
        f.answered = load.Answered();
    } else {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BENCH_TARGET"), QString::fromStdString("http://" + authority + path));
        env.insert(QStringLiteral("BENCH_HOST"), QString::fromStdString(authority));
        p.setProcessEnvironment(env);
        p.start(wrk, {QStringLiteral("-t2"), QStringLiteral("-c%1").arg(clients), QStringLiteral("-d1s"),
                      QStringLiteral("-s"), QStringLiteral(VP_SOURCE_DIR "/bench/wrk_report.lua"),
                      QStringLiteral("http://127.0.0.1:%1/").arg(port)});
        EXPECT_TRUE(RunUntil([&] { return p.state() == QProcess::NotRunning; }, 30000));
        const QString out = QString::fromLatin1(p.readAllStandardOutput());
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral(R"(RESULT requests=(\d+) .* status=(\d+) timeout=(\d+))")).match(out);
        EXPECT_TRUE(m.hasMatch()) << out.toStdString();
        EXPECT_EQ(m.captured(2), QStringLiteral("0")) << "answers other than 2xx and 3xx";
        f.answered = m.captured(1).toLong();
    }
    const double seconds = static_cast<double>(t.nsecsElapsed()) / 1e9;
    f.perSecond = static_cast<double>(f.answered) / seconds;
    f.perCpuSecond = static_cast<double>(f.answered) / std::max(1e-6, ProcessCpuSeconds() - cpu);
    return f;
}

// The same engine with a view that shows nothing.
struct QuietEngine {
    explicit QuietEngine(const std::string& folder)
    {
        context.AppFolder = folder;
        SetDefaultSettings(context.settings);
        engine = std::make_unique<ProxyEngine>(context, view);
        port = test::FreePort();
        started = engine->StartProxy(port);
    }
    ~QuietEngine() { engine->StopProxy(); }
    ProxyContext context;
    QuietView view;
    std::unique_ptr<ProxyEngine> engine;
    int port = 0;
    bool started = false;
};

// The mean of logarithms and the standard error of that mean.
struct LogMean {
    std::vector<double> values;
    double Mean() const
    {
        double sum = 0;
        for (double x : values)
            sum += x;
        return sum / static_cast<double>(values.size());
    }
    double StandardError() const
    {
        const double m = Mean();
        double squares = 0;
        for (double x : values)
            squares += (x - m) * (x - m);
        const double n = static_cast<double>(values.size());
        return std::sqrt(squares / (n - 1) / n);
    }
};

TEST(RequestsTabSpeed, StaysWithinFivePercentOfAQuietView)
{
    constexpr int ClientCount = 50, Rounds = 12;
    QApplication::setQuitOnLastWindowClosed(false);
    test::TempFolder app;
    test::LightOrigin origin;

    // The window, its engine started by its button, the "Requests" tab on screen.
    ProxyContext context;
    context.AppFolder = app.Path();
    test::RunOnTestEngineThreadsCores();
    frmMain window(context);
    context.settings.ListeningPort = test::FreePort();
    window.show();
    QTest::mouseClick(window.cmdSwitch, Qt::LeftButton);
    ASSERT_TRUE(window.Engine().Listening());
    window.tabProxy->SetTab(frmMain::TabRequests);
    ASSERT_TRUE(window.fraRequests->isVisible());

    // Two quiet engines: the second is the control, measured against the first as the window
    // is, so that the figure comes with the difference two identical engines show here.
    QuietEngine quiet(app.Path()), control(app.Path());
    ASSERT_TRUE(quiet.started);
    ASSERT_TRUE(control.started);

    // Rounds of one run each, taken in turn so that each of the three is first, second and
    // third equally often. Figures are geometric means of the rounds' ratios.
    auto run = [&](int port) { return Load(port, origin.Authority(), "/requests-tab", ClientCount); };
    const int ports[3] = {quiet.port, control.port, context.settings.ListeningPort};
    LogMean windowLog, controlLog, windowCpuLog;
    double windowRate = 0, quietRate = 0;
    for (int round = 0; round < Rounds; ++round) {
        LoadFigures f[3];
        for (int k = 0; k < 3; ++k) {
            const int which = (k + round) % 3;
            f[which] = run(ports[which]);
            ASSERT_GT(f[which].answered, 0) << which;
        }
        const double bothQuiet = std::sqrt(f[0].perSecond * f[1].perSecond);
        windowLog.values.push_back(std::log(f[2].perSecond / bothQuiet));
        windowCpuLog.values.push_back(std::log(f[2].perCpuSecond / std::sqrt(f[0].perCpuSecond * f[1].perCpuSecond)));
        controlLog.values.push_back(std::log(f[1].perSecond / f[0].perSecond));
        windowRate += f[2].perSecond / Rounds;
        quietRate += bothQuiet / Rounds;
    }
    const double ratio = std::exp(windowLog.Mean());
    const double spread = 2 * windowLog.StandardError();
    const double controlRatio = std::exp(controlLog.Mean());
    RecordProperty("requests_tab_requests_per_second", std::to_string(windowRate));
    RecordProperty("quiet_requests_per_second", std::to_string(quietRate));
    RecordProperty("requests_tab_against_quiet_percent", std::to_string(100 * ratio));
    std::printf(
        "[ load     ] %s, %d clients, %d rounds: Requests tab open %.0f requests/s, quiet view %.0f requests/s: "
        "%.1f %% (%.1f to %.1f %%; by CPU time %.1f %%); two quiet engines differ by %.1f %%\n",
        QStandardPaths::findExecutable(QStringLiteral("wrk")).isEmpty() ? "clients in this process" : "wrk",
        ClientCount, Rounds, windowRate, quietRate, 100 * ratio, 100 * std::exp(windowLog.Mean() - spread),
        100 * std::exp(windowLog.Mean() + spread), 100 * std::exp(windowCpuLog.Mean()), 100 * (controlRatio - 1));

    // What it showed meanwhile: the last 1,000 requests, newest on top.
    window.FlushDisplays();
    RequestsFrame* list = window.fraRequests;
    ASSERT_EQ(list->ShownRows(), RequestsFrame::Limit);
    for (int row : {0, RequestsFrame::Limit - 1})
        EXPECT_EQ(list->ShownRequest(row).url, "http://" + origin.Authority() + "/requests-tab") << row;
    EXPECT_GE(list->ShownRequest(0).endMs, list->ShownRequest(RequestsFrame::Limit - 1).endMs);
    test::SaveScreenshot(&window, "frmMain_Requests_Load");

    if (!Timed())
        return;
    // Fails when the window is slower by more than 5 % beyond the spread of the figure. When
    // the machine is so busy that identical engines differ by more than 5 %, or the figure
    // spreads by more than 10 % either way, it cannot tell.
    if (std::abs(controlRatio - 1) > 0.05 || spread > 0.10)
        GTEST_SKIP() << "the machine is too busy to tell 5 %: two quiet engines differ by " << 100 * (controlRatio - 1)
                     << " %, the figure spreads by " << 100 * spread << " %";
    EXPECT_GE(std::exp(windowLog.Mean() + spread), 0.95) << "the window costs the proxy more than 5 %";
}

} // namespace
} // namespace vp
