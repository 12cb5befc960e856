// Start-up in the application folder: which folder it is, making and filling it, the cache
// index, owner-only permissions, and the lock that keeps a second copy out.
#pragma once

#include "platform/AppFolder.h"

#include <string>
#include <string_view>
#include <vector>

namespace vp {

inline constexpr std::string_view LockFileName = "veskproxy.lock";
inline constexpr std::string_view SettingsFileName = "VKR.INI";

// The cache schema the program carries, from cache/schema.sql.
extern const std::string_view CarriedCacheSchema;

struct AppFolderRequest {
    std::string appDir;          // --app-dir, or empty
    bool create = false;         // --create: make a missing --app-dir
    std::string exeFolder;       // the executable's folder
    std::string dataHome;        // platform::DataHomeFolder()
    std::string deliveredFolder; // where NotCachable.htm and Cache_Clean.bat come from
    std::string cacheDirectory;  // $CACHE_DIRECTORY of a systemd service: Cache/ lives there
};

struct AppFolderStart {
    std::string path;             // the application folder, without a trailing "/"
    std::vector<std::string> log; // what start-up did, one line each
    std::string cacheProblem;     // why no cache index could be made, if so
    std::string refusal;          // why the program cannot start; then exitCode is not 0
    int exitCode = 0;
    platform::FolderLock lock; // held while the program runs
};

// The delivered files of an installed copy (`<exe>/../share/veskproxy`), or, in the build
// tree, the executable's own folder; empty when neither holds them.
std::string DeliveredFolder(const std::string& exeFolder);

// The folder is --app-dir; without it, the executable's folder when that holds VKR.INI (a
// portable copy, or the build tree), otherwise veskproxy in the user's data folder. A missing
// --app-dir is refused (exit code 2) unless `create`; the user's folder is made on first start.
// Then: the lock, the delivered files that are missing, an empty cache index when there is
// none, and group and other permissions taken from what the program keeps there.
AppFolderStart OpenAppFolder(const AppFolderRequest& request);

// The files and folders of the application folder that are the program's own and kept
// owner-only, relative to it; Cache/ with everything below it.
const std::vector<std::string>& OwnerOnlyNames();

} // namespace vp
