// veskproxy: the window when a display is there, or --headless on the console.
#include "app/AppFolder.h"
#include "app/ConsoleView.h"
#include "app/Restart.h"
#include "engine/EngineGroup.h"
#include "engine/Startup.h"
#include "platform/LoopDispatcher.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "ui/WindowEntry.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

struct Options {
    bool headless = false;
    bool help = false;
    bool version = false;
    bool accessLogStdout = false;
    bool verbose = false; // --verbose: the per-socket lines too
    bool create = false;  // --create: make a missing --app-dir
    std::string cache;    // "on", "off" or empty: as start-up leaves it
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
                          "                    default: the executable's folder when it holds VKR.INI,\n"
                          "                    otherwise ~/.local/share/veskproxy (made on first start)\n"
                          "  --create          with --app-dir: make the folder when it does not exist\n"
                          "  --cache on|off    with --headless: switch the cache on or off after start-up,\n"
                          "                    as the \"Enable Cache\" box of the configuration dialog does\n"
                          "  --head on|off     with --headless: switch the HEAD validation of cached copies\n"
                          "                    on or off, as the \"Enable_Head\" box does\n"
                          "  --access-log-stdout  with --headless: print the access log lines on\n"
                          "                    standard output instead of writing the access log file\n"
                          "  --verbose         with --headless: also the per-socket log lines (sockets\n"
                          "                    opened, data sent and received), several per request\n"
                          "  --help            show this text\n"
                          "  --version         show the version\n"
                          "\n"
                          "Time limits, in seconds, read from VKR.INI [Configuration] and never written:\n"
                          "  OriginTimeout=60       wait for a response header once the request has gone\n"
                          "                         out; then 504 Gateway Timeout\n"
                          "  BodyIdleTimeout=120    no byte either way in the middle of a body\n"
                          "  TunnelIdleTimeout=600  no byte either way in a CONNECT tunnel\n"
                          "\n"
                          "Engine loops, read from VKR.INI [Configuration] and never written:\n"
                          "  EngineThreads=N        event loops of the engine, each a thread listening on\n"
                          "                         the port, 1 to 64; default one per core, at most 8;\n"
                          "                         1 runs the engine on the main thread\n";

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
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--create")
            o.create = true;
        else if (a == "--app-dir" && k + 1 < argc)
            o.appDir = argv[++k];
        else if (a.rfind("--app-dir=", 0) == 0)
            o.appDir = a.substr(10);
        else if (o.error.empty())
            o.error = "unknown option " + a;
    }
    return o;
}

int RunHeadless(vp::ProxyContext& context, const Options& options, const std::vector<std::string>& startLog)
{
    vp::ConsoleView view(options.verbose);
    for (const std::string& line : startLog)
        view.WriteLog(line);
    for (const std::string& problem : vp::LoadProgramState(context))
        view.WriteLog(problem);
    vp::Settings& settings = context.settings;
    // A systemd service keeps its log in the folder systemd gives it.
    if (const char* logs = std::getenv("LOGS_DIRECTORY"); logs && logs[0] == '/' && !settings.AccessLogSet) {
        const std::string folder = logs;
        settings.AccessLog = folder.substr(0, folder.find(':')) + "/access.log";
        settings.AccessLogSet = true;
    }
    if (options.cache == "on" && !context.cache)
        std::fprintf(stderr,
                     "veskproxy: --cache on: there is no cache database %s/veskProxyS.mdb; the cache "
                     "stays off\n",
                     context.AppFolder.c_str());
    else if (!options.cache.empty())
        settings.CacheEnabled = options.cache == "on";
    if (!options.head.empty())
        settings.HeadEnabled = options.head == "on" && context.cache;
    vp::EngineGroup engine(context, view, context.settings.EngineThreads);
    std::unique_ptr<vp::AccessLog> accessLog = vp::OpenAccessLog(context, options.accessLogStdout, view);
    engine.SetAccessLog(accessLog.get());
    const std::int32_t port = context.settings.ListeningPort;
    if (!engine.StartProxy(port)) {
        view.Flush();
        std::fprintf(stderr, "veskproxy: cannot listen on port %d: %s\n", port, engine.ListenError().c_str());
        return 1;
    }
    view.Flush();
    vp::platform::WatchSignals([] { QCoreApplication::quit(); },
                               [&accessLog] {
                                   if (accessLog)
                                       accessLog->Reopen();
                               });
    const int rc = QCoreApplication::exec();
    engine.StopProxy();
    view.Flush();
    return rc;
}

// The window lives in a module of its own, loaded only when a window is wanted: headless mode
// never maps the window system's libraries. It is beside the executable in the build tree,
// and in lib/veskproxy/ of an installed copy.
int RunWindow(int argc, char** argv, vp::AppFolderStart& start)
{
    const std::string exe = vp::platform::ExecutableFolder();
    std::string module;
    for (const std::string& candidate :
         {exe + "/libveskproxy-window.so", exe + "/" VP_MODULE_FROM_BIN "/libveskproxy-window.so"}) {
        module = candidate;
        if (vp::platform::FileExists(candidate))
            break;
    }
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "veskproxy: the window cannot be opened (%s); --headless runs without it\n", ::dlerror());
        return 1;
    }
    auto run = reinterpret_cast<VeskproxyWindowRun>(::dlsym(handle, VESKPROXY_WINDOW_ENTRY));
    if (!run) {
        std::fprintf(stderr, "veskproxy: %s is not the window module of this version\n", module.c_str());
        return 1;
    }
    std::string log;
    for (const std::string& line : start.log)
        log += line + "\n";
    int restart = 0;
    const VeskproxyWindowStart handed{start.path.c_str(),         log.c_str(), start.refusal.c_str(), start.exitCode,
                                      start.cacheProblem.c_str(), &restart};
    const int rc = run(argc, argv, &handed);
    if (rc != 0 || restart == 0)
        return rc;
    // "Restart now": this copy has stopped; the new one takes the folder it lets go of.
    std::string error;
    if (!vp::RestartProgram(start.lock, vp::platform::ExecutablePath(), vp::RestartArguments(argc, argv, start.path),
                            vp::platform::CurrentDirectory(), &error)) {
        std::fprintf(stderr, "veskproxy: the program cannot start again: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

} // namespace

// Requests that only print are answered before any folder is touched. After that the order
// matters: the file mask is set before the application folder is opened, and the folder is locked
// before either mode starts its own work.
int main(int argc, char** argv)
{
    const Options options = ParseOptions(argc, argv);
    // Tested before --help and --version, so a command line with a mistake in it ends with 2 even
    // if it also asks for those.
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

    // What the program makes is its owner's alone: the settings, the cache (the browsing
    // history of the machine), the logs.
    ::umask(077);

    bool headless = options.headless;
    // QT_QPA_PLATFORM counts as a wish for a window, because it can select a Qt platform that
    // needs neither display variable, such as offscreen.
    if (!headless && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        headless = true;
    vp::AppFolderRequest request;
    request.appDir = options.appDir;
    request.create = options.create;
    request.exeFolder = vp::platform::ExecutableFolder();
    request.dataHome = vp::platform::DataHomeFolder();
    request.deliveredFolder = vp::DeliveredFolder(request.exeFolder);
    // Only an absolute path is accepted, since it becomes the target of a symbolic link and a
    // relative one would be resolved from the folder holding the link. Of a colon-separated list
    // the first entry is taken.
    if (const char* cache = std::getenv("CACHE_DIRECTORY"); cache && cache[0] == '/')
        request.cacheDirectory = std::string(cache).substr(0, std::string(cache).find(':'));
    // Holds the folder lock, so it has to stay in main()'s scope until the chosen mode has
    // returned.
    vp::AppFolderStart start = vp::OpenAppFolder(request);
    // Printed for both modes; after this, headless mode leaves with the same code while the window
    // is still opened to show the refusal.
    if (start.exitCode != 0)
        std::fprintf(stderr, "veskproxy: %s\n", start.refusal.c_str());
    if (!headless)
        return RunWindow(argc, argv, start); // it shows a refusal in a message box
    if (start.exitCode != 0)
        return start.exitCode;
    // The engine's loop waits in one epoll_wait for its sockets, Qt's notifiers and timers.
    QCoreApplication::setEventDispatcher(new vp::platform::LoopDispatcher);
    // Has to come after setEventDispatcher: Qt accepts a dispatcher for the main thread only while
    // none is installed, and constructing the application installs one.
    QCoreApplication app(argc, argv);
    vp::ProxyContext context;
    context.AppFolder = start.path;
    return RunHeadless(context, options, start.log);
}
