// veskproxy: the window when a display is there, or --headless on the console.
#include "app/ConsoleView.h"
#include "engine/ProxyEngine.h"
#include "engine/Startup.h"
#include "platform/Signals.h"
#include "platform/System.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <dlfcn.h>

namespace {

struct Options {
    bool headless = false;
    bool help = false;
    bool version = false;
    bool accessLogStdout = false;
    std::string cache; // "on", "off" or empty: as start-up leaves it
    std::string head;
    std::string appDir;
    std::string error;
};

const char* const usage = "Usage: veskproxy [options]\n"
                          "\n"
                          "A caching HTTP proxy. With a display it opens its window; press Start to listen.\n"
                          "\n"
                          "Options:\n"
                          "  --headless        run without a window and start listening at once; log lines go\n"
                          "                    to standard error; SIGINT or SIGTERM stop it\n"
                          "  --app-dir DIR     the application folder (VKR.INI, UserList.txt, the cache);\n"
                          "                    default: the folder of the executable\n"
                          "  --cache on|off    with --headless: switch the cache on or off after start-up,\n"
                          "                    as the \"Enable Cache\" box of the configuration dialog does\n"
                          "  --head on|off     with --headless: switch the HEAD validation of cached copies\n"
                          "                    on or off, as the \"Enable_Head\" box does\n"
                          "  --access-log-stdout  with --headless: print the access log lines on\n"
                          "                    standard output instead of writing the access log file\n"
                          "  --help            show this text\n"
                          "  --version         show the version\n";

Options ParseOptions(int argc, char** argv)
{
    Options o;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--headless")
            o.headless = true;
        else if (a == "--help" || a == "-h")
            o.help = true;
        else if (a == "--version" || a == "-v")
            o.version = true;
        else if ((a == "--cache" || a == "--head") && k + 1 < argc) {
            const std::string v = argv[++k];
            if (v != "on" && v != "off")
                o.error = a + " takes on or off";
            (a == "--cache" ? o.cache : o.head) = v;
        } else if (a == "--access-log-stdout")
            o.accessLogStdout = true;
        else if (a == "--app-dir" && k + 1 < argc)
            o.appDir = argv[++k];
        else if (a.rfind("--app-dir=", 0) == 0)
            o.appDir = a.substr(10);
        else if (o.error.empty())
            o.error = "unknown option " + a;
    }
    return o;
}

int RunHeadless(vp::ProxyContext& context, const Options& options)
{
    vp::ConsoleView view;
    for (const std::string& problem : vp::LoadProgramState(context))
        view.WriteLog(problem);
    vp::Settings& settings = context.settings;
    if (options.cache == "on" && !context.cache)
        std::fprintf(stderr, "veskproxy: --cache on: there is no cache database %s/veskProxyS.mdb; the cache "
                             "stays off\n",
                     context.AppFolder.c_str());
    else if (!options.cache.empty())
        settings.CacheEnabled = options.cache == "on";
    if (!options.head.empty())
        settings.HeadEnabled = options.head == "on" && context.cache;
    vp::ProxyEngine engine(context, view);
    std::unique_ptr<vp::AccessLog> accessLog = vp::OpenAccessLog(context, options.accessLogStdout, view);
    engine.SetAccessLog(accessLog.get());
    const std::int32_t port = context.settings.ListeningPort;
    if (!engine.StartProxy(port)) {
        view.Flush();
        std::fprintf(stderr, "veskproxy: cannot listen on port %d: %s\n", port, engine.ListenError().c_str());
        return 1;
    }
    view.Flush();
    vp::platform::WatchSignals([] { QCoreApplication::quit(); }, [&accessLog] {
        if (accessLog)
            accessLog->Reopen();
    });
    const int rc = QCoreApplication::exec();
    engine.StopProxy();
    view.Flush();
    return rc;
}

// The window lives in a module of its own beside the executable, loaded only when a window
// is wanted: headless mode never maps the window system's libraries.
int RunWindow(int argc, char** argv, const std::string& appFolder)
{
    const std::string module = vp::platform::ExecutableFolder() + "/libveskproxy-window.so";
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "veskproxy: the window cannot be opened (%s); --headless runs without it\n", ::dlerror());
        return 1;
    }
    using WindowMain = int (*)(int, char**, const char*);
    auto run = reinterpret_cast<WindowMain>(::dlsym(handle, "veskproxy_window_main"));
    if (!run) {
        std::fprintf(stderr, "veskproxy: %s is not the window module of this version\n", module.c_str());
        return 1;
    }
    return run(argc, argv, appFolder.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = ParseOptions(argc, argv);
    if (!options.error.empty()) {
        std::fprintf(stderr, "veskproxy: %s\n%s", options.error.c_str(), usage);
        return 2;
    }
    if (options.help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("veskproxy %s\n", vp::platform::VersionText().c_str());
        return 0;
    }
    vp::platform::RaiseOpenFileLimit();
    vp::platform::TuneAllocator();
    // Qt's own event dispatcher serves many sockets with less work per event than glib's.
    ::setenv("QT_NO_GLIB", "1", 0);

    bool headless = options.headless;
    if (!headless && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        headless = true;
    std::string appFolder = options.appDir.empty() ? vp::platform::ExecutableFolder() : options.appDir;
    while (appFolder.size() > 1 && appFolder.back() == '/')
        appFolder.pop_back();
    if (!headless)
        return RunWindow(argc, argv, appFolder);
    QCoreApplication app(argc, argv);
    vp::ProxyContext context;
    context.AppFolder = appFolder;
    return RunHeadless(context, options);
}
