// The entry of the window module: the program with its main window.
#include "engine/Startup.h"
#include "platform/Signals.h"
#include "ui/frmMain.h"

#include <QApplication>

extern "C" __attribute__((visibility("default"))) int veskproxy_window_main(int argc, char** argv,
                                                                            const char* appFolder)
{
    QApplication app(argc, argv);
    vp::ProxyContext context;
    context.AppFolder = appFolder;
    vp::frmMain window(context);
    std::unique_ptr<vp::AccessLog> accessLog = vp::OpenAccessLog(context, false, window);
    window.Engine().SetAccessLog(accessLog.get());
    window.show();
    vp::platform::WatchSignals([&window] { window.close(); }, [&accessLog] {
        if (accessLog)
            accessLog->Reopen();
    });
    const int rc = QApplication::exec();
    window.Engine().SetAccessLog(nullptr);
    return rc;
}
