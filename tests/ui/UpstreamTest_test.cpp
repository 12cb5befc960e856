// The configuration dialog's "Test" of the upstream proxy fields: a HEAD request through a
// real Squid the test starts, and what is shown when no proxy answers as one should. The
// dialog stays open throughout.
#include "config/Configuration.h"
#include "tests/support/Loopback.h"
#include "tests/ui/WindowTestSupport.h"
#include "ui/Controls.h"
#include "ui/frmConfiguration.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace vp {
namespace {

namespace fs = std::filesystem;
using test::RunUntil;

// A Squid of the test's own: its configuration, pid and logs in `folder`, on a free port,
// caching nothing. Stopped by its PID when the test ends.
class Squid {
public:
    // Looks for the program on the PATH first. If neither search finds it, program_ stays empty,
    // and that is what Installed() reports.
    explicit Squid(std::string folder) : folder_(std::move(folder))
    {
        program_ = QStandardPaths::findExecutable(QStringLiteral("squid"));
        // Passing a list of folders makes findExecutable search only those. /usr/sbin is often not
        // on an ordinary user's PATH, so it gets a search of its own.
        if (program_.isEmpty())
            program_ = QStandardPaths::findExecutable(QStringLiteral("squid"), {QStringLiteral("/usr/sbin")});
    }
    // Stops the process while the members are still there. After a Start() that failed, process_
    // is already null and Stop() returns at once.
    ~Squid() { Stop(); }
    // Ask this before Start(), which hands program_ to QProcess without looking at it.
    bool Installed() const { return !program_.isEmpty(); }
    int Port() const { return port_; }
    std::string AccessLog() const { return test::ReadFile(folder_ + "/access.log"); }
    std::string Problems() const
    {
        // Both are needed: a Squid that fails before it opens its cache log can leave its reason
        // on stderr alone.
        return test::ReadFile(folder_ + "/cache.log") + test::ReadFile(folder_ + "/stderr.log");
    }

    // Returns true only once the port accepts a connection, so a caller can send requests straight
    // away. Returns false after three attempts, with nothing left running.
    bool Start()
    {
        fs::create_directories(folder_);
        // Started as root, Squid works as its own user: that user must reach its folder.
        if (::geteuid() == 0) {
            // These permissions replace the old ones. Only the direct parent is opened for reading
            // and passing through; the folder itself must also be writable, because the pid file
            // and the logs go there.
            fs::permissions(fs::path(folder_).parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                                                 fs::perms::group_exec | fs::perms::others_read |
                                                                 fs::perms::others_exec);
            fs::permissions(folder_, fs::perms::all);
        }
        // A port that FreePort finds can be taken by another program before Squid binds it. Each
        // attempt therefore picks a new port and writes the configuration again to match.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = test::FreePort();
            test::WriteFile(folder_ + "/squid.conf", Configuration());
            process_ = std::make_unique<QProcess>();
            // Append keeps what an earlier attempt wrote, so Problems() can show the errors of all
            // three.
            process_->setStandardErrorFile(QString::fromStdString(folder_ + "/stderr.log"), QIODevice::Append);
            // With -N Squid does not go into the background, so the process QProcess holds is
            // Squid itself. state() and terminate() depend on that.
            process_->start(program_, {QStringLiteral("-N"), QStringLiteral("-f"),
                                       QString::fromStdString(folder_ + "/squid.conf")});
            if (process_->waitForStarted(5000) && Listening(15000))
                return true;
            Stop();
        }
        return false;
    }

private:
    std::string Configuration() const
    {
        // port_ must be set before this runs. The visible_hostname is the text the test looks for
        // in the header that reaches the origin, so the two must change together. The zero
        // shutdown_lifetime lets SIGTERM end Squid without a wait for open connections.
        const std::string p = std::to_string(port_);
        return "http_port 127.0.0.1:" + p +
               "\nvisible_hostname ui-test-squid\nacl loopback src 127.0.0.0/8\nhttp_access allow loopback\n"
               "http_access deny all\ncache deny all\ncache_mem 0 MB\npid_filename " +
               folder_ + "/squid.pid\ncache_log " + folder_ + "/cache.log\naccess_log stdio:" + folder_ +
               "/access.log\ncache_store_log none\ncoredump_dir " + folder_ +
               "\nnetdb_filename none\npinger_enable off\nicp_port 0\nhtcp_port 0\ndns_nameservers 127.0.0.1\n"
               "dns_timeout 3 seconds\nshutdown_lifetime 0 seconds\n";
    }
    bool Listening(int timeoutMs) const
    {
        // The wait ends with true both when the port answers and when the process has died, so the
        // state is checked once more afterwards. If Squid exits after 200 ms, the result is false
        // then, not after the whole timeout.
        return RunUntil(
                   [this] {
                       if (process_->state() != QProcess::Running)
                           return true; // it gave up: no use waiting
                       QTcpSocket probe;
                       // Each round uses a fresh socket, which closes when it goes out of scope. A
                       // round waits at most 100 ms for the connection.
                       probe.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port_));
                       return probe.waitForConnected(100);
                   },
                   timeoutMs) &&
               process_->state() == QProcess::Running;
    }
    void Stop()
    {
        if (!process_)
            return;
        if (process_->state() != QProcess::NotRunning) {
            process_->terminate(); // SIGTERM to the PID it started
            // Squid gets 10 seconds to end in order, then it is killed and given 3 more.
            if (!process_->waitForFinished(10000)) {
                process_->kill();
                process_->waitForFinished(3000);
            }
        }
        // The null pointer makes a second Stop() do nothing.
        process_.reset();
    }

    std::string folder_;
    QString program_;
    // Stays 0 until Start() picks a port.
    int port_ = 0;
    std::unique_ptr<QProcess> process_;
};

// Gives each test its own folder, settings and owner window. WithDialog opens the dialog and
// cancels it at the end; PressTest works inside the function handed to WithDialog, since it needs
// the dialog open.
class UpstreamTestButton : public ::testing::Test {
protected:
    void SetUp() override
    {
        // By default Qt quits the application when its last window closes, which could cut short
        // the event loops the tests still run.
        QApplication::setQuitOnLastWindowClosed(false);
        context.AppFolder = app.Path();
        SetDefaultSettings(context.settings);
        // The Test button follows this setting, so it is enabled as soon as the dialog opens. A
        // test that wants it off changes the setting before calling WithDialog.
        context.settings.UseProxy = true;
        owner.resize(200, 100);
        owner.show();
    }
    // Opens the dialog, runs `each` on it while it is open, then cancels it.
    void WithDialog(const std::function<void(frmConfiguration*)>& each)
    {
        test::Script script(60000);
        // The step is registered before EditConfiguration, because that call returns only after
        // the dialog has closed, and it is this step that closes it.
        script.WhenOpen<frmConfiguration>([&](frmConfiguration* d) {
            each(d);
            QTest::mouseClick(d->cmdCancel, Qt::LeftButton);
        });
        // False is the answer to a cancelled dialog.
        EXPECT_FALSE(EditConfiguration(&owner, context.settings.UpstreamProxy, context, flags));
        EXPECT_TRUE(script.Finished());
        EXPECT_FALSE(script.TimedOut());
    }
    // Fills the three boxes, presses Test and waits for what it shows.
    QString PressTest(frmConfiguration* d, const std::string& server, const std::string& port, const std::string& url)
    {
        // Index 0 is the server box and index 1 the port box.
        d->txtProxySetting[0]->setText(QString::fromStdString(server));
        d->txtProxySetting[1]->setText(QString::fromStdString(port));
        d->txtTestUrl->setText(QString::fromStdString(url));
        // EXPECT rather than ASSERT throughout: GoogleTest's ASSERT macros return without a value,
        // which a function returning QString cannot do.
        EXPECT_TRUE(d->cmdTestProxy->isEnabled());
        QTest::mouseClick(d->cmdTestProxy, Qt::LeftButton);
        EXPECT_TRUE(RunUntil([&] { return !d->TestRunning(); }, 30000));
        // The dialog is still open and still waited for.
        EXPECT_TRUE(d->isVisible());
        EXPECT_TRUE(flags.ConfigWaiting);
        EXPECT_TRUE(d->cmdTestProxy->isEnabled());
        return d->lblTestResult->text();
    }

    test::TempFolder app;
    ProxyContext context;
    DialogFlags flags;
    QWidget owner;
};

bool FullMatch(const QString& text, const std::string& pattern)
{
    // The anchored pattern must cover the whole text, so anything extra before or after the
    // expected message fails. The pattern is a regular expression: literal brackets need a
    // backslash.
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromStdString(pattern)))
        .match(text)
        .hasMatch();
}

TEST_F(UpstreamTestButton, ThroughARealSquidShowsTheStatusLine)
{
    Squid squid(app.Path() + "/squid");
    if (!squid.Installed())
        GTEST_SKIP() << "squid is not installed (./test.sh installs it)";
    ASSERT_TRUE(squid.Start()) << squid.Problems();
    test::TestOrigin origin([](const test::ReceivedRequest& r) {
        // The spaces on both sides make the path match as a whole: "HEAD /here HTTP/1.1" is found,
        // while "HEAD /elsewhere HTTP/1.1" is not and gets the 404.
        const bool found = r.RequestLine().find(" /here ") != std::string::npos;
        const std::string full = test::Response(found ? "200 OK" : "404 Not Found", "body", {"X-Origin: test"});
        // The 4 is the length of "body"; change both together.
        return full.substr(0, full.size() - 4); // HEAD: the header only
    });
    // Nothing listens on this port, so Squid cannot connect and answers 503 itself.
    const int closed = test::FreePort();
    const std::string proxy = "127.0.0.1:" + std::to_string(squid.Port());
    struct Case {
        std::string url;
        std::string shown;
    } cases[] = {
        {"http://" + origin.Authority() + "/here", "HTTP/1.1 200 OK"},
        {origin.Authority() + "/elsewhere", "HTTP/1.1 404 Not Found"}, // "http://" may be left out
        {"http://127.0.0.1:" + std::to_string(closed) + "/", "HTTP/1.1 503 Service Unavailable"}, // Squid's own answer
    };
    WithDialog([&](frmConfiguration* d) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.url);
            const QString shown = PressTest(d, "127.0.0.1", std::to_string(squid.Port()), c.url);
            EXPECT_TRUE(FullMatch(shown, c.shown + R"( \(from upstream proxy )" + proxy + R"( in \d+ ms\))"))
                << shown.toStdString();
        }
        test::SaveScreenshot(d, "frmConfiguration_Test");
    });
    // Each went through Squid to the origin, as a HEAD request.
    test::RunFor(300); // Squid writes its log line after the answer
    const std::string log = squid.AccessLog();
    for (const char* path : {"/here", "/elsewhere"})
        EXPECT_NE(log.find(" HEAD http://" + origin.Authority() + path + " "), std::string::npos) << path << "\n"
                                                                                                  << log;
    // Two requests for three cases: the one to the closed port ended at Squid.
    ASSERT_EQ(origin.requests.size(), 2u);
    for (const test::ReceivedRequest& r : origin.requests) {
        // rfind with position 0 tests for a prefix. The origin sees a bare path, while Squid's log
        // above holds the whole URL.
        EXPECT_EQ(r.RequestLine().rfind("HEAD /", 0), 0u) << r.header;
        EXPECT_NE(r.header.find("ui-test-squid"), std::string::npos) << "no Via of the Squid in\n" << r.header;
    }
}

TEST_F(UpstreamTestButton, SaysInWordsWhatWentWrong)
{
    // A proxy that takes the connection and never answers, one that hangs up at once, and
    // one that answers in another protocol.
    QTcpServer silent, hangsUp, other;
    std::vector<QTcpSocket*> held;
    // Port 0 lets the system choose a free port, which serverPort() then tells.
    for (QTcpServer* s : {&silent, &hangsUp, &other})
        ASSERT_TRUE(s->listen(QHostAddress::LocalHost, 0));
    QObject::connect(&silent, &QTcpServer::newConnection, &silent,
                     [&] { held.push_back(silent.nextPendingConnection()); });
    // Data already received is read before closing, since closing with unread data can send a
    // reset instead of an orderly end.
    QObject::connect(&hangsUp, &QTcpServer::newConnection, &hangsUp, [&] {
        QTcpSocket* s = hangsUp.nextPendingConnection();
        s->readAll();
        s->disconnectFromHost();
    });
    // The greeting goes out without waiting for the request. The socket is kept open so that the
    // test meets the wrong protocol and not a closed connection.
    QObject::connect(&other, &QTcpServer::newConnection, &other, [&] {
        QTcpSocket* s = other.nextPendingConnection();
        s->write("SSH-2.0-OpenSSH_9.2\r\n");
        held.push_back(s);
    });
    const std::string closed = std::to_string(test::FreePort());
    auto port = [](const QTcpServer& s) { return std::to_string(s.serverPort()); };
    // This host is never contacted, because none of the local servers forwards anything.
    const std::string url = "http://www.example.com/";
    struct Case {
        std::string server, port, url, shown;
    } cases[] = {
        {"127.0.0.1", closed, url, "cannot connect to the upstream proxy 127.0.0.1:" + closed + ": connection refused"},
        {"127.0.0.1", port(silent), url,
         "no answer from the upstream proxy 127.0.0.1:" + port(silent) + " within 700 ms"},
        {"127.0.0.1", port(hangsUp), url,
         "the upstream proxy 127.0.0.1:" + port(hangsUp) + " closed the connection without answering"},
        {"127.0.0.1", port(other), url,
         "the upstream proxy 127.0.0.1:" + port(other) + " answered with something other than HTTP"},
        {"", "3128", url, "no upstream proxy is named in Proxy Server"},
        {"127.0.0.1", "0", url, "Proxy Port must be a number from 1 to 65535"},
        {"127.0.0.1", "3128", "ftp://files.example.com/", "only http URLs can be tested (\"ftp\" given)"},
        {"127.0.0.1", "3128", "http://", "\"http://\" is not a URL"},
    };
    WithDialog([&](frmConfiguration* d) {
        // Keeps the silent case short. The number also appears in that case's expected text, so
        // the two must agree.
        d->TestTimeoutMs = 700;
        // All cases run in one dialog, so each message must replace the one before. The last four
        // are about the fields themselves, so nothing needs to listen on 3128.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.server + ":" + c.port + " " + c.url);
            EXPECT_EQ(PressTest(d, c.server, c.port, c.url).toStdString(), c.shown);
        }
    });
    // The sockets belong to their servers, which are still alive here, so the pointers are valid.
    for (QTcpSocket* s : held)
        s->abort();
}

TEST_F(UpstreamTestButton, FollowsTheUseProxyBoxAndIsAbandonedWhenTheDialogCloses)
{
    // Connections are accepted but never answered, which keeps the test running until the dialog
    // is cancelled.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    context.settings.UseProxy = false;
    WithDialog([&](frmConfiguration* d) {
        EXPECT_FALSE(d->cmdTestProxy->isEnabled()); // the proxy boxes are closed
        EXPECT_FALSE(d->txtTestUrl->isEnabled());
        d->chkUseProxy->click();
        EXPECT_TRUE(d->cmdTestProxy->isEnabled());
        EXPECT_EQ(d->cmdTestProxy->parentWidget(), d->fraProxy); // beside the upstream proxy fields
        d->txtProxySetting[0]->setText(QStringLiteral("127.0.0.1"));
        d->txtProxySetting[1]->setText(QString::number(silent.serverPort()));
        QTest::mouseClick(d->cmdTestProxy, Qt::LeftButton);
        // Checked directly after the click, before an answer or a timeout could end the test.
        EXPECT_TRUE(d->TestRunning());
        EXPECT_EQ(d->lblTestResult->text(), QStringLiteral("Testing..."));
        EXPECT_FALSE(d->cmdTestProxy->isEnabled()); // one test at a time
    });
    // Cancelled while the test still waited: nothing is left behind to report later.
    test::RunFor(100);
    // The events run just before this give a late report the chance to show itself.
    EXPECT_EQ(test::OpenWindow<frmConfiguration>(), nullptr);
}

} // namespace
} // namespace vp
