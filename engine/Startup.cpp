/*
 * Fills the program-wide context from the files in the application folder and opens the access
 * log. AppFolder must be set beforehand, since the paths built here start from it.
 * LoadProgramState reads the settings before the user list, which needs a key from them, and tries
 * the cache last. OpenAccessLog depends on those settings too, so it belongs after
 * LoadProgramState.
 */
#include "engine/Startup.h"

#include "config/Configuration.h"
#include "platform/Socket.h"
#include "platform/System.h"
#include "users/Scramble.h"
#include "users/UserFile.h"

namespace vp {

std::string SettingsPath(const ProxyContext& context)
{
    return context.AppFolder + "/VKR.INI";
}

std::string UserListPath(const ProxyContext& context)
{
    return context.AppFolder + "/UserList.txt";
}

std::string AccessLogPath(const ProxyContext& context)
{
    const Settings& s = context.settings;
    // A name never set gives the default file, while one set to empty is returned as empty, which
    // OpenAccessLog takes as no log.
    if (!s.AccessLogSet)
        return context.AppFolder + "/access.log";
    if (s.AccessLog.empty() || s.AccessLog.front() == '/')
        return s.AccessLog;
    return context.AppFolder + "/" + s.AccessLog;
}

std::unique_ptr<AccessLog> OpenAccessLog(const ProxyContext& context, bool toStdout, EngineView& view)
{
    if (toStdout)
        return std::make_unique<AccessLog>(std::string());
    const std::string path = AccessLogPath(context);
    // Must be caught here, because an AccessLog built with an empty path is the one used for
    // standard output above.
    if (path.empty())
        return nullptr;
    auto log = std::make_unique<AccessLog>(path);
    // The log object is returned even after an error, so a null result means only that logging is
    // off.
    if (!log->Error().empty())
        view.WriteLog("Access log not written: " + log->Error());
    return log;
}

std::string WindowCaption()
{
    return "veskProxyS  -  (Ver. " + platform::VersionText() + ")";
}

std::vector<std::string> LoadProgramState(ProxyContext& context)
{
    std::vector<std::string> problems;
    context.LocalIP = platform::PrimaryLocalIPv4();
    const std::string ini = SettingsPath(context);
    const std::string hostName = platform::FileExists(ini) ? std::string() : platform::Socket::LocalHostName();
    context.settings.UpstreamProxy = CProxy{};
    LoadSettings(context.settings, ini, hostName);
    const std::string key =
        context.settings.UserFileKey.empty() ? std::string(BuiltInUserFileKey()) : context.settings.UserFileKey;
    if (std::string error = LoadUserList(context.UserList, UserListPath(context), key); !error.empty())
        problems.push_back(error);

    // Without the database file the proxy runs without a cache.
    context.cache.reset();
    // Both flags stay off unless Open succeeds below, so a missing or unreadable database leaves
    // them false and context.cache null.
    context.settings.CacheEnabled = context.settings.HeadEnabled = false;
    if (platform::FileExists(context.AppFolder + "/" + std::string(CacheDatabaseName))) {
        auto cache = std::make_unique<CacheStore>(context.settings, context.AppFolder);
        if (cache->Open()) {
            context.CacheRootPathLength = cache->CacheRootPathLength();
            context.settings.CacheEnabled = context.settings.HeadEnabled = true;
            context.counters = Counters{};
            context.cache = std::move(cache);
        } else {
            const std::string why = cache->StatusText().empty() ? "not an SQLite database" : cache->StatusText();
            problems.push_back("The cache database " + cache->DatabasePath() + " cannot be opened (" + why +
                               "): the proxy runs without a cache");
        }
    }
    return problems;
}

} // namespace vp
