/*
 * Gets the application folder ready for a start and reports the outcome in one AppFolderStart,
 * which the steps share and fill in turn. OpenAppFolder first settles the folder and then takes
 * its lock; if either is refused it returns at once, so nothing is copied, linked or created in a
 * folder another process holds. The later steps build their paths from start.path, so they depend
 * on the choice having been made. Trouble in them goes to the log, and for the cache index also to
 * cacheProblem, but does not refuse the start.
 */
#include "app/AppFolder.h"

#include "cache/CacheStore.h"
#include "platform/Database.h"
#include "platform/Files.h"
#include "platform/System.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace vp {

namespace {

constexpr std::string_view NotCachableName = "NotCachable.htm";

std::string Joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

// The size test keeps the root folder intact: "/srv/vp//" becomes "/srv/vp", while "/" stays "/"
// and an empty path stays empty.
std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A refusal is recognised by its exit code, not by its text: UseFolder and main() both test
// exitCode, so a caller must pass a value other than 0. Here 2 stands for a folder path that
// cannot be used as given, and 1 for a folder that cannot be made or is in use, or a missing home
// folder.
void Refuse(AppFolderStart& start, std::string why, int exitCode)
{
    start.refusal = std::move(why);
    start.exitCode = exitCode;
}

// Takes `path` as the folder, making it when missing and `make`; the log line says `why`.
// False, with the refusal set, when it cannot be used.
bool UseFolder(AppFolderStart& start, const std::string& path, const std::string& why, bool make)
{
    // Stored before the checks, so that the messages and the later steps use the same spelling of
    // the path, to which they append "/" and a name.
    start.path = WithoutTrailingSlashes(path);
    if (platform::FolderExists(start.path)) {
        start.log.push_back("Application folder: " + start.path + " (" + why + ")");
        return true;
    }
    std::string error;
    if (platform::PathExists(start.path))
        Refuse(start, "the application folder " + start.path + " is not a folder", 2);
    else if (!make)
        Refuse(start, "the application folder " + start.path + " does not exist (--create makes it)", 2);
    else if (!platform::MakeFolders(start.path, platform::OwnerOnlyFolder, &error))
        Refuse(start, "the application folder " + start.path + " cannot be made: " + error, 1);
    else
        start.log.push_back("Application folder: " + start.path + " (" + why + ", made now)");
    // exitCode starts at 0 and only Refuse changes it, so this is true just when the folder was
    // made in the last branch.
    return start.exitCode == 0;
}

// Which folder, and why; false (with the refusal set) when there is none to use.
bool ChooseFolder(const AppFolderRequest& request, AppFolderStart& start)
{
    if (!request.appDir.empty())
        return UseFolder(start, request.appDir, "--app-dir", request.create);
    // A folder that holds the settings file exists already, hence no request to make it. An
    // explicit --app-dir has been dealt with above and wins over this.
    if (platform::FileExists(request.exeFolder + "/" + std::string(SettingsFileName)))
        return UseFolder(start, request.exeFolder, "the executable's folder, which holds VKR.INI", false);
    if (request.dataHome.empty()) {
        Refuse(start, "there is no home folder for the application folder; name one with --app-dir", 1);
        return false;
    }
    // This folder is made when missing whether or not --create was given; that option matters only
    // for --app-dir.
    return UseFolder(start, WithoutTrailingSlashes(request.dataHome) + "/veskproxy", "the user's own", true);
}

// The lock object is a member of start and not a local, because it has to outlast this call and go
// back to the caller with the result.
bool TakeLock(AppFolderStart& start)
{
    const std::string path = start.path + "/" + std::string(LockFileName);
    long holder = 0;
    std::string error;
    switch (start.lock.Take(path, &holder, &error)) {
    case platform::FolderLock::Result::Taken:
        // A lock that was taken can still come with a message, which is logged and does not count
        // as a failure.
        if (!error.empty())
            start.log.push_back(error);
        return true;
    case platform::FolderLock::Result::Held:
        // holder keeps its 0 when the lock cannot tell who has it; the message then says "another
        // process" instead of a number.
        Refuse(start,
               "the application folder " + start.path + " is in use by " +
                   (holder > 0 ? "process " + std::to_string(holder) : std::string("another process")) + " (" + path +
                   "); one copy runs per folder",
               1);
        return false;
    case platform::FolderLock::Result::Failed:
        break;
    }
    // A folder the program cannot write to still serves, without the guard.
    start.log.push_back("The application folder cannot be locked against a second copy: " + error);
    return true;
}

void CopyDelivered(const AppFolderRequest& request, AppFolderStart& start)
{
    // Compares the text of the paths only. If one folder is spelled in two ways, the files are
    // found in place by the test in the loop and are skipped there.
    if (request.deliveredFolder.empty() || WithoutTrailingSlashes(request.deliveredFolder) == start.path)
        return;
    std::vector<std::string> copied;
    for (std::string_view name : {NotCachableName, CacheCleanScriptName}) {
        const std::string target = start.path + "/" + std::string(name);
        // A file that is already there is kept as it is, so changes made to it survive the next
        // start.
        if (platform::PathExists(target))
            continue;
        std::string error;
        if (platform::CopyFileIfMissing(request.deliveredFolder + "/" + std::string(name), target,
                                        platform::OwnerOnlyFile, &error))
            copied.emplace_back(name);
        else
            start.log.push_back(error);
    }
    if (!copied.empty())
        start.log.push_back("Copied into the application folder from " + request.deliveredFolder + ": " +
                            Joined(copied));
}

void LinkSystemdCache(const AppFolderRequest& request, AppFolderStart& start)
{
    if (request.cacheDirectory.empty())
        return;
    const std::string cache = start.path + "/Cache";
    // An existing Cache entry is left alone; the link is made only where the name is free, since
    // symlink does not replace anything.
    if (platform::PathExists(cache))
        return;
    if (::symlink(request.cacheDirectory.c_str(), cache.c_str()) == 0)
        start.log.push_back("Cache/ is a link to the service's cache folder " + request.cacheDirectory);
    else
        start.log.push_back("Cache/ cannot be linked to " + request.cacheDirectory + ": " + std::strerror(errno));
}

// Writes the schema only into a new file; an index that exists is not opened or altered here. A
// failure is stored twice on purpose: the log line serves headless mode, and cacheProblem is
// handed separately to the window.
void MakeCacheIndex(AppFolderStart& start)
{
    const std::string path = start.path + "/" + std::string(CacheDatabaseName);
    if (platform::PathExists(path))
        return;
    const int rc = platform::CreateDatabaseFile(path, CarriedCacheSchema);
    if (rc == platform::DbOk) {
        start.log.push_back("The cache index " + std::string(CacheDatabaseName) + " was missing: made it empty");
        return;
    }
    start.cacheProblem = "The cache index " + path + " was missing and cannot be made: " + platform::DbCodeText(rc);
    start.log.push_back("The cache index " + path + " was missing and cannot be made (" + platform::DbCodeText(rc) +
                        "): the proxy runs without a cache");
}

void TightenAll(AppFolderStart& start)
{
    int changed = 0;
    // Runs as the last step so that files copied or created by the earlier ones are covered too.
    // The second argument is true for Cache alone, the one entry whose contents are included.
    for (const std::string& name : OwnerOnlyNames())
        changed += platform::TightenToOwner(start.path + "/" + name, name == "Cache");
    if (changed > 0)
        start.log.push_back("Made owner-only in the application folder: " + std::to_string(changed) +
                            (changed == 1 ? " file or folder" : " files and folders"));
}

} // namespace

const std::vector<std::string>& OwnerOnlyNames()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n = {std::string(SettingsFileName),
                                      std::string(SettingsFileName) + ".tmp",
                                      "UserList.txt",
                                      "UserList.txt.tmp",
                                      std::string(LockFileName),
                                      "access.log",
                                      "Cache"};
        // These are the side files SQLite puts next to a database. They can hold the same rows as
        // the index, so restricting the index alone would not be enough.
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            n.push_back(std::string(CacheDatabaseName) + suffix);
        for (const char* diagnostic : {"UA_Request_Get_UNKNOWN.txt", "OR_Response_Get_UNKNOWN.txt"}) {
            n.emplace_back(diagnostic);
            n.push_back(std::string(diagnostic) + ".1");
        }
        return n;
    }();
    return names;
}

std::string DeliveredFolder(const std::string& exeFolder)
{
    // The installed location is tried before the executable's own folder, and the presence of
    // NotCachable.htm alone decides.
    for (const std::string& folder : {exeFolder + "/" VP_DATA_FROM_BIN, exeFolder}) {
        if (!platform::FileExists(folder + "/" + std::string(NotCachableName)))
            continue;
        std::error_code ec;
        const std::string clean = std::filesystem::weakly_canonical(folder, ec).string();
        // Resolving removes the ".." of a path such as /usr/bin/../share/veskproxy, which gives a
        // readable log line and a path that can be compared. If it fails, the unresolved path is
        // returned, where the file was just found.
        return ec || clean.empty() ? folder : clean;
    }
    return {};
}

AppFolderStart OpenAppFolder(const AppFolderRequest& request)
{
    AppFolderStart start;
    if (!ChooseFolder(request, start) || !TakeLock(start))
        return start;
    CopyDelivered(request, start);
    LinkSystemdCache(request, start);
    MakeCacheIndex(start);
    TightenAll(start);
    return start;
}

} // namespace vp
