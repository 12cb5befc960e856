// Start-up in the application folder: which folder, making and filling it, the empty cache
// index, owner-only permissions, and one running copy per folder.
#include "app/AppFolder.h"
#include "cache/CacheStore.h"
#include "engine/Startup.h"
#include "platform/Database.h"
#include "tests/support/Loopback.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vp {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// permission, set-id and sticky bits and drops the file type. A path that cannot be read gives 0,
// which fails a comparison with 0600 or 0700.
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Finds the text anywhere in any log line, so the tests depend neither on the order of the lines
// nor on the rest of their wording.
bool Logged(const AppFolderStart& start, const std::string& part)
{
    for (const std::string& line : start.log)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

// A machine of its own: the executable's folder, the delivered files and a home.
class AppFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(exe);
        fs::create_directories(delivered);
        fs::create_directories(home);
        WriteFile(delivered + "/NotCachable.htm", "<html>not cachable</html>");
        WriteFile(delivered + "/Cache_Clean.bat", "#!/bin/sh\n");
        request.exeFolder = exe;
        // This folder is named but not made, so a start that falls back to it has to create .local
        // and share as well.
        request.dataHome = home + "/.local/share";
        request.deliveredFolder = delivered;
    }

    // Must stay ahead of the three paths: members are initialised in the order they are declared,
    // and each path calls machine.File.
    TempFolder machine;
    std::string exe = machine.File("bin");
    std::string delivered = machine.File("share/veskproxy");
    std::string home = machine.File("home");
    AppFolderRequest request;
};

// The cases run in order on one machine folder and build on each other: the sixth makes the user's
// own folder, and the seventh must find it there. The first case has VKR.INI beside the executable
// as well, which shows that --app-dir wins over the portable copy; its trailing slash must be gone
// from the resulting path.
TEST_F(AppFolderTest, TheFolderIsTheOptionThePortableCopyOrTheUsersOwn)
{
    const std::string given = machine.File("given");
    fs::create_directories(given);
    WriteFile(given + "/VKR.INI", "");
    struct Case {
        const char* name;
        std::string appDir;
        bool create;
        bool exeHoldsIni;
        std::string folder; // empty: refused
        int exitCode;
        std::string logged;
    } cases[] = {
        {"an existing --app-dir", given + "/", false, true, given, 0, "(--app-dir)"},
        {"a missing --app-dir", machine.File("missing"), false, false, "", 2, ""},
        {"a file as --app-dir", given + "/VKR.INI", true, false, "", 2, ""},
        {"a missing --app-dir with --create", machine.File("made/below"), true, false, machine.File("made/below"), 0,
         "(--app-dir, made now)"},
        {"the executable's folder with VKR.INI", "", false, true, exe, 0, "which holds VKR.INI"},
        {"the user's own, on first start", "", false, false, home + "/.local/share/veskproxy", 0, "made now"},
        {"the user's own, again", "", false, false, home + "/.local/share/veskproxy", 0, "(the user's own)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the state for each case afresh, since a VKR.INI left by the case before would make
        // the executable's folder the choice when no --app-dir is given.
        if (c.exeHoldsIni)
            WriteFile(exe + "/VKR.INI", "");
        else
            fs::remove(exe + "/VKR.INI");
        request.appDir = c.appDir;
        request.create = c.create;
        // Lives for one pass of the loop only, so its lock is gone before the last case opens the
        // same folder as the case before it.
        const AppFolderStart start = OpenAppFolder(request);
        EXPECT_EQ(start.exitCode, c.exitCode) << start.refusal;
        // A refused case has no expected folder, so the path is then compared with itself and only
        // the exit code and the refusal text count.
        EXPECT_EQ(start.path, c.folder.empty() ? start.path : c.folder);
        if (c.exitCode != 0) {
            EXPECT_NE(start.refusal.find(c.appDir), std::string::npos) << start.refusal;
            // Without --create a missing folder is refused and must not be made on the way.
            EXPECT_FALSE(fs::exists(machine.File("missing")));
            continue;
        }
        ASSERT_FALSE(start.log.empty());
        // rfind with position 0 can match only at the start, so this is a prefix test: the first
        // log line must name the folder, followed by the reason in parentheses.
        EXPECT_EQ(start.log.front().rfind("Application folder: " + c.folder + " (", 0), 0u) << start.log.front();
        EXPECT_TRUE(Logged(start, c.logged)) << start.log.front();
        EXPECT_TRUE(start.lock.Holds());
    }
    // What the program made is its owner's alone, the folders above it too (~/.local/share).
    for (const std::string& made : {machine.File("made"), machine.File("made/below"), home + "/.local",
                                    home + "/.local/share", home + "/.local/share/veskproxy"})
        EXPECT_EQ(ModeOf(made), 0700u) << made;
}

TEST_F(AppFolderTest, AFreshFolderGetsTheDeliveredFilesAndAnEmptyCacheIndex)
{
    // With no --app-dir and no VKR.INI beside the executable, this start makes the user's own
    // folder under dataHome.
    const AppFolderStart start = OpenAppFolder(request);
    ASSERT_EQ(start.exitCode, 0) << start.refusal;
    EXPECT_EQ(ReadFile(start.path + "/NotCachable.htm"), "<html>not cachable</html>");
    EXPECT_EQ(ReadFile(start.path + "/Cache_Clean.bat"), "#!/bin/sh\n");
    EXPECT_TRUE(Logged(start, "Copied into the application folder from " + delivered)) << start.log[1];
    EXPECT_TRUE(Logged(start, "The cache index veskProxyS.mdb was missing: made it empty"));
    EXPECT_TRUE(start.cacheProblem.empty());
    // The copied files are included: a file that this start puts in the folder gets 0600, whatever
    // mode the delivered one has.
    for (const char* name : {"NotCachable.htm", "Cache_Clean.bat", "veskProxyS.mdb", "veskproxy.lock"})
        EXPECT_EQ(ModeOf(start.path + "/" + name), 0600u) << name;
    // The index opens as the cache, with its table.
    Settings settings;
    // Opening it through CacheStore shows more than the file's presence: the new index has to be
    // usable as a cache.
    CacheStore cache(settings, start.path);
    EXPECT_TRUE(cache.Open()) << cache.StatusText();
}

// Only what is missing is filled in. The page and the broken index keep their contents, while
// Cache_Clean.bat, which is absent here, is still copied.
TEST_F(AppFolderTest, WhatIsThereAlreadyStaysAsItIs)
{
    const std::string app = machine.File("app");
    fs::create_directories(app);
    WriteFile(app + "/NotCachable.htm", "the operator's page");
    WriteFile(app + "/veskProxyS.mdb", "not a database at all");
    request.appDir = app;
    const AppFolderStart start = OpenAppFolder(request);
    // An unusable index does not stop the start; it shows up later as a problem from
    // LoadProgramState.
    ASSERT_EQ(start.exitCode, 0);
    EXPECT_EQ(ReadFile(app + "/NotCachable.htm"), "the operator's page");
    EXPECT_EQ(ReadFile(app + "/veskProxyS.mdb"), "not a database at all");
    EXPECT_EQ(ReadFile(app + "/Cache_Clean.bat"), "#!/bin/sh\n");
    EXPECT_FALSE(Logged(start, "cache index"));
    // Start-up then says why that index cannot be the cache.
    ProxyContext context;
    context.AppFolder = app;
    const std::vector<std::string> problems = LoadProgramState(context);
    // The context is left without a cache object, which is the state the last problem text
    // describes.
    EXPECT_FALSE(context.cache);
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(
        problems.back().rfind("The cache database " + app + "/veskProxyS.mdb cannot be opened (Cache database ", 0), 0u)
        << problems.back();
    EXPECT_NE(problems.back().find("): the proxy runs without a cache"), std::string::npos) << problems.back();
}

// Each entry is given a wider mode first and compared after the start. Files must end at 0600 and
// folders at 0700, at every depth below Cache, while the delivered page keeps 0644.
TEST_F(AppFolderTest, TheProgramsFilesAndTheCacheBecomeOwnerOnlyAtStartUp)
{
    const std::string app = machine.File("app");
    const std::string outside = machine.File("outside.txt");
    fs::create_directories(app + "/Cache/example.org/img");
    WriteFile(outside, "not ours");
    ::chmod(outside.c_str(), 0644);
    // A real index is made beforehand, so the start finds one and its tightening from 0644 can be
    // seen.
    ASSERT_EQ(platform::CreateDatabaseFile(app + "/veskProxyS.mdb", CarriedCacheSchema), platform::DbOk);
    struct Entry {
        std::string name;
        mode_t before;
        mode_t after;
    } entries[] = {
        {"VKR.INI", 0644, 0600},
        {"veskProxyS.mdb", 0644, 0600},
        {"veskProxyS.mdb-wal", 0664, 0600},
        {"access.log", 0640, 0600},
        {"UA_Request_Get_UNKNOWN.txt.1", 0644, 0600},
        {"Cache", 0755, 0700},
        {"Cache/example.org", 0775, 0700},
        {"Cache/example.org/img", 0755, 0700},
        {"Cache/example.org/img/logo.png", 0644, 0600},
        {"Cache/example.org/index.html", 0604, 0600},
        {"NotCachable.htm", 0644, 0644}, // delivered, not the program's
    };
    for (const Entry& e : entries) {
        const std::string path = app + "/" + e.name;
        // The folders and the index exist by now; writing "x" over the index would destroy the
        // database.
        if (!fs::is_directory(path) && !fs::exists(path))
            WriteFile(path, "x");
        // The mode is set explicitly because the mode of a newly made file depends on the umask of
        // the process.
        ASSERT_EQ(::chmod(path.c_str(), e.before), 0) << e.name;
    }
    // A link inside the cache is not followed.
    fs::create_symlink(outside, app + "/Cache/example.org/link");
    request.appDir = app;
    const AppFolderStart start = OpenAppFolder(request);
    ASSERT_EQ(start.exitCode, 0);
    for (const Entry& e : entries)
        EXPECT_EQ(ModeOf(app + "/" + e.name), e.after) << e.name;
    // chmod follows symbolic links, so a walk that applied it to the link would have changed this
    // file to 0600.
    EXPECT_EQ(ModeOf(outside), 0644u);
    // Ten of the eleven entries change; NotCachable.htm is the one left out. The link is not
    // counted either.
    EXPECT_TRUE(Logged(start, "Made owner-only in the application folder: 10 files and folders"));
}

// Both starts run in this one test process, so the lock has to refuse a second holder even there.
// A POSIX record lock set with fcntl would not, because it belongs to the process.
TEST_F(AppFolderTest, ASecondCopyOnTheSameFolderIsToldWhichProcessHoldsIt)
{
    request.appDir = machine.File("app");
    request.create = true;
    AppFolderStart first = OpenAppFolder(request);
    ASSERT_EQ(first.exitCode, 0);
    // The lock file holds the process number in decimal and a newline; the refusal below names the
    // same number.
    EXPECT_EQ(ReadFile(first.path + "/veskproxy.lock"), std::to_string(::getpid()) + "\n");

    AppFolderStart second = OpenAppFolder(request);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.refusal, "the application folder " + first.path + " is in use by process " +
                                  std::to_string(::getpid()) + " (" + first.path +
                                  "/veskproxy.lock); one copy runs per folder");
    EXPECT_FALSE(second.lock.Holds());
    // Another folder is free, and so is this one once the first copy has gone.
    AppFolderRequest other = request;
    // The copied request keeps create set, so the missing folder is made. The result is a
    // temporary, and its lock lasts only to the end of the statement.
    other.appDir = machine.File("other");
    EXPECT_EQ(OpenAppFolder(other).exitCode, 0);
    // Released by hand because first is still in scope and would otherwise hold the folder until
    // the test ends.
    first.lock.Release();
    EXPECT_EQ(OpenAppFolder(request).exitCode, 0);
}

// The environment belongs to the whole process, so the test saves both variables and puts them
// back. The checks are EXPECT, which does not leave the function on failure, so the restoring code
// is still reached.
TEST(DataHomeFolder, IsXdgDataHomeWhenAbsoluteOtherwiseUnderHome)
{
    const char* savedXdg = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the string that getenv points to. The pointer itself is
    // used later only to tell unset from set.
    const std::string xdg = savedXdg ? savedXdg : "";
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    struct Case {
        const char* xdg; // null: unset
        const char* home;
        std::string folder;
    } cases[] = {
        {"/srv/data", "/home/ann", "/srv/data"},
        {"relative/data", "/home/ann", "/home/ann/.local/share"}, // not absolute: ignored
        {"", "/home/ann/", "/home/ann/.local/share"},
        {nullptr, "/home/bob", "/home/bob/.local/share"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // Unset and empty are separate cases: a null pointer removes the variable, while "" sets
        // it to nothing. Both must lead to the folder under HOME, where a trailing slash is not
        // doubled.
        if (c.xdg)
            ::setenv("XDG_DATA_HOME", c.xdg, 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        ::setenv("HOME", c.home, 1);
        EXPECT_EQ(platform::DataHomeFolder(), c.folder);
    }
    if (savedXdg)
        ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", savedHome.c_str(), 1);
}

} // namespace
} // namespace vp
