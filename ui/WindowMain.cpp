// The entry of the window module: the program with its main window.
#include "engine/Startup.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "ui/Controls.h"
#include "ui/WindowEntry.h"
#include "ui/frmMain.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

namespace {

// The icon of the installed theme; or, run from the build tree or an installed copy whose
// prefix the desktop does not search, the files beside the executable's prefix.
QIcon ProgramIcon()
{
    QIcon icon = QIcon::fromTheme(QStringLiteral("veskproxy"));
    if (!icon.isNull())
        return icon;
    const QString exe = QString::fromStdString(vp::platform::ExecutableFolder());
    for (const QString& root : {exe + QStringLiteral("/" VP_ICONS_FROM_BIN), QStringLiteral(VP_BUILD_ICONS)})
        for (int size : {16, 24, 32, 48, 64, 128, 256})
            icon.addFile(root + QStringLiteral("/%1x%1/apps/veskproxy.png").arg(size));
    return icon;
}

std::vector<std::string> Lines(const char* text)
{
    std::vector<std::string> lines;
    std::string line;
    for (const char* p = text; p && *p; ++p) {
        if (*p != '\n') {
            line += *p;
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    return lines;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int veskproxy_window_run(int argc, char** argv,
                                                                           const VeskproxyWindowStart* start)
{
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("veskproxy"));
    QApplication::setWindowIcon(ProgramIcon());
    if (start->exitCode != 0) {
        vp::ShowMessage(nullptr, QStringLiteral("veskproxy cannot start: ") + vp::Latin1(std::string(start->refusal)),
                        QMessageBox::Critical);
        return start->exitCode;
    }
    vp::ProxyContext context;
    context.AppFolder = start->appFolder;
    vp::frmMain window(context);
    for (const std::string& line : Lines(start->startLog))
        window.WriteLog(line);
    std::unique_ptr<vp::AccessLog> accessLog = vp::OpenAccessLog(context, false, window);
    window.Engine().SetAccessLog(accessLog.get());
    window.show();
    const std::string cacheProblem = start->cacheProblem;
    QTimer::singleShot(0, &window, [&window, cacheProblem] { window.ShowCacheProblem(cacheProblem); });
    vp::platform::WatchSignals([&window] { window.Quit(); },
                               [&accessLog] {
                                   if (accessLog)
                                       accessLog->Reopen();
                               });
    const int rc = QApplication::exec();
    window.Engine().SetAccessLog(nullptr);
    if (window.RestartRequested() && start->restart)
        *start->restart = 1;
    return rc;
}
