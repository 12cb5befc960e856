/*
 * Checks how a cache key turns into a folder and a file name below a root, and what is then made,
 * opened and removed on disk under such names. The CacheNames tests work on text alone: the root
 * they use need not exist, and they compare derived names, refused keys and uniqueness. The
 * CreateLocalPath tests work in temporary folders: they derive names, let CreateLocal_Path make
 * the folders, then plant links, a FIFO or a file in the way. Refusals come back as an empty
 * optional, false or a negative descriptor, with the cause in errno or an optional string.
 */
#include "CacheTestSupport.h"
#include "cache/CacheAnswer.h"
#include "cache/CachePaths.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace vp {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

// The slash at the end matters: expected paths are built by plain appending, and with it
// "/srv/app/Cachex/a" does not begin with the root.
constexpr std::string_view Root = "/srv/app/Cache/";

// One key and the names it must give. The folders and both file names are compared exactly, so a
// change in the escaping shows up here first.
struct NameCase {
    const char* key;
    const char* folders; // RW_Path below the root
    // One more than the number of folders below the root: "" is 1, "host.example/" is 2 and
    // "host.example/dir/" is 3.
    int level;
    // The file name before escaping; empty when the key ends in "/" or has no path.
    const char* roName;
    // The name on disk, with special characters as "%" and two hex digits: a space becomes %20 and
    // "?" becomes %3F, while "=" and the double quote stay.
    const char* rwName;
};

TEST(CacheNames, DerivationTable)
{
    const NameCase cases[] = {
        {"host.example/index.htm", "host.example/", 2, "index.htm", "index.htm"},
        {"host.example/dir/page.htm", "host.example/dir/", 3, "page.htm", "page.htm"},
        {"host.example/a b&c.htm?q=1", "host.example/", 2, "a b&c.htm", "a%20b%26c.htm%3Fq=1"},
        {"host.example/docs", "host.example/", 2, "docs", "docs"},
        // The port stays with its host.
        {"host.example:8080/a/b.gif", "host.example%3A8080/a/", 3, "b.gif", "b.gif"},
        // A trailing "/", an empty segment and a key without path get names no URL gives.
        {"host.example/docs/", "host.example/docs/", 3, "", "%index.htm"},
        {"host.example//x", "host.example/%Root/", 3, "x", "x"},
        {"host.example", "host.example/", 2, "", "%nopath.htm"},
        {"host.example:81", "host.example%3A81/", 2, "", "%nopath.htm"},
        // "%" is escaped first, so escaped texts in URLs stay apart from escaped characters.
        {"host.example/100%.htm", "host.example/", 2, "100%.htm", "100%25.htm"},
        {"host.example/a%20b", "host.example/", 2, "a%20b", "a%2520b"},
        {"host.example/%Root/x", "host.example/%25Root/", 3, "x", "x"},
        {"host.example/q'<>*|:\x01.htm", "host.example/", 2, "q'<>*|:\x01.htm", "q%27%3C%3E%2A%7C%3A%01.htm"},
        {"host.example/a\"b", "host.example/", 2, "a\"b", "a\"b"},
        // The markers end the walk through the folders.
        {"host.example/a=/b", "host.example/", 2, "a=/b", "a=%2Fb"},
        {"host.example/go/http://other.example:8080/x", "host.example/go/", 3,
         "st.example/go/http://other.example:8080/x", "st.example%2Fgo%2Fhttp%3A%2F%2Fother.example%3A8080%2Fx"},
        {"host.example/x%3A//y/z", "host.example/", 2, "x%3A//y/z", "x%253A%2F%2Fy%2Fz"},
        {"a=/b", "", 1, "a=/b", "a=%2Fb"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.key);
        std::string why;
        const std::optional<CacheNames> names = Cache_Names_Derive(c.key, Root, &why);
        // ASSERT, not EXPECT, because the next lines dereference names.
        ASSERT_TRUE(names) << why;
        EXPECT_EQ(names->RW_Path, std::string(Root) + c.folders);
        EXPECT_EQ(names->Dir_Level, c.level);
        EXPECT_EQ(names->RO_Name, c.roName);
        EXPECT_EQ(names->RW_Name, c.rwName);
        // Ties the two functions together: a path the derivation gives must also pass the separate
        // check on full paths.
        EXPECT_TRUE(Cache_Path_Inside(names->FullPath(), Root)) << names->FullPath();
    }
}

TEST(CacheNames, KeysLeadingOutsideTheRootAreRefused)
{
    // A "." or ".." segment is refused, not resolved, so even "host.example/./x", which would stay
    // inside the root, gets no names. A backslash, an empty key and a key that starts with its
    // query are refused too.
    for (const char* key : {"host.example/../x", "host.example/./x", "../x", "./x", "..", ".", "host.example/..",
                            "host.example/.", "host.example/a/../../b", "host.example/a\\b", "?only-a-query", ""}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(Cache_Names_Derive(key, Root));
    }
    // After a marker the rest of the key is one escaped file name, so ".." there is harmless.
    const std::optional<CacheNames> names = Cache_Names_Derive("host.example/go/http://x/../../y", Root);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->RW_Path, std::string(Root) + "host.example/go/");
    EXPECT_EQ(names->RW_Name.find('/'), std::string::npos);
}

TEST(CacheNames, DistinctKeysNeverShareAFile)
{
    // The keys are near misses of each other, which a weaker escaping would merge: "h/docs" and
    // "h//docs", "h:80/x" and "h%3A80/x", or "h/" and a key that spells out "h/%index.htm".
    const std::vector<std::string> keys = {
        "h/docs",
        "h/docs/",
        "h//docs",
        "h/%Root/docs",
        "h/%25Root/docs",
        "h/a b",
        "h/a%20b",
        "h:80/x",
        "h%3A80/x",
        "h/80/x",
        "h",
        "h/",
        "h//",
        "h/%index.htm",
        "h/%25index.htm",
        "h/%nopath.htm",
        "h/a=/b",
        "h/a=%2Fb",
        "h/a/b",
        "h/a%2Fb",
        "h/x:/y",
        "h/x%3A/y",
        "h/go/http://o/x",
        "h/go/st.example",
        "hx/a=/b",
        "h/a/",
        "h/a//",
    };
    std::map<std::string, std::string> owner; // full path -> key
    for (const std::string& key : keys) {
        const std::optional<CacheNames> names = Cache_Names_Derive(key, Root);
        ASSERT_TRUE(names) << key;
        // emplace leaves the map alone when the path is known, so on a clash it->second is the
        // earlier key and the message can name both.
        const auto [it, fresh] = owner.emplace(names->FullPath(), key);
        EXPECT_TRUE(fresh) << key << " and " << it->second << " share " << it->first;
    }
}

TEST(CacheNames, RandomKeysStayInsideAndApart)
{
    // Keys made of the characters the derivation treats specially. No two keys share a
    // file, and every name stays inside the root.
    const std::string alphabet = "ab/.%3A:=? \\";
    // The fixed seed gives the same keys in each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    std::map<std::string, std::string> owner; // full path -> key
    for (int i = 0; i < 200000; ++i) {
        std::string key = "h";
        // 0 to 11 characters follow the "h". Short keys therefore come up many times among the
        // 200000 rounds.
        const int length = static_cast<int>(random() % 12);
        for (int j = 0; j < length; ++j)
            key += alphabet[random() % alphabet.size()];
        const std::optional<CacheNames> names = Cache_Names_Derive(key, Root);
        // Refused keys, such as those with a backslash or a dot segment, have no file that could
        // clash.
        if (!names)
            continue;
        const std::string path = names->FullPath();
        ASSERT_TRUE(Cache_Path_Inside(path, Root)) << key << " -> " << path;
        const auto [it, fresh] = owner.emplace(path, key);
        // A path seen before is no clash when the same key was drawn again.
        ASSERT_TRUE(fresh || it->second == key) << "\"" << key << "\" and \"" << it->second << "\" share " << path;
    }
}

TEST(CacheNames, PathInsideRoot)
{
    const std::string root(Root);
    EXPECT_TRUE(Cache_Path_Inside(root + "h/a.htm", Root));
    EXPECT_TRUE(Cache_Path_Inside(root + "h/", Root));
    // The root itself is not a path inside it; at least one character must follow.
    EXPECT_FALSE(Cache_Path_Inside(root, Root));
    EXPECT_FALSE(Cache_Path_Inside(root + "h/../../etc/passwd", Root));
    // A path must be in its plain form: "./" and "//" are refused although the file system would
    // resolve them to a place inside.
    EXPECT_FALSE(Cache_Path_Inside(root + "./a", Root));
    EXPECT_FALSE(Cache_Path_Inside(root + "h//a", Root));
    EXPECT_FALSE(Cache_Path_Inside("/srv/app/Cachex/a", Root));
    EXPECT_FALSE(Cache_Path_Inside("/etc/passwd", Root));
}

class CreateLocalPath : public ::testing::Test {
protected:
    TempFolder temp;
    TempFolder outside;
    // Declared after temp, because members are initialised in order and this one reads
    // temp.Path().
    std::string root = temp.Path() + "/Cache/";

    // Derives names below the temporary root. ASSERT cannot be used in a function that returns a
    // value, so a refused key is recorded as a failure and empty names are returned.
    CacheNames Names(const std::string& key)
    {
        std::optional<CacheNames> names = Cache_Names_Derive(key, root);
        EXPECT_TRUE(names) << key;
        return names.value_or(CacheNames{});
    }

    // The folder h/ with the file h/body, a file outside the root (the victim, returned) and
    // links to it: h/link to the file, linked/ to the folder outside.
    std::string PlantLinks()
    {
        EXPECT_TRUE(CreateLocal_Path(Names("h/a"), root, {}, nullptr));
        const std::string victim = outside.Path() + "/victim";
        test::WriteFile(victim, "keep me");
        test::WriteFile(root + "h/body", "body");
        fs::create_symlink(victim, root + "h/link");
        fs::create_directory_symlink(outside.Path(), root + "linked");
        return victim;
    }
};

TEST_F(CreateLocalPath, MakesTheRootAndEveryFolder)
{
    const CacheNames names = Names("host.example//dir/page.htm");
    std::vector<std::string> removed;
    ASSERT_TRUE(CreateLocal_Path(names, root, {}, &removed));
    EXPECT_TRUE(fs::is_directory(root + "host.example/%Root/dir"));
    EXPECT_EQ(names.RW_Path, root + "host.example/%Root/dir/");
    // The three folders host.example, %Root and dir, plus one.
    EXPECT_EQ(names.Dir_Level, 4);
    EXPECT_TRUE(removed.empty());
    // A second time finds everything there.
    EXPECT_TRUE(CreateLocal_Path(names, root, {}, &removed));
}

TEST_F(CreateLocalPath, AFileInTheWayOfAFolderIsRemovedOnlyWhenAllowed)
{
    ASSERT_TRUE(CreateLocal_Path(Names("host.example/docs"), root, {}, nullptr));
    test::WriteFile(root + "host.example/docs", "the body of host.example/docs");

    std::vector<std::string> removed;
    std::string why;
    // The callback is asked about the file in the way. When it answers false the call fails and
    // the file stays.
    EXPECT_FALSE(CreateLocal_Path(
        Names("host.example/docs/a.htm"), root, [](const std::string&) { return false; }, &removed, &why));
    EXPECT_TRUE(fs::is_regular_file(root + "host.example/docs")) << why;

    ASSERT_TRUE(CreateLocal_Path(
        Names("host.example/docs/a.htm"), root, [](const std::string&) { return true; }, &removed));
    EXPECT_TRUE(fs::is_directory(root + "host.example/docs"));
    // The removed file is reported by its path without a slash at the end, so a caller can find
    // the copy that owned it.
    EXPECT_EQ(removed, std::vector<std::string>{root + "host.example/docs"});
}

TEST_F(CreateLocalPath, NeverGoesThroughASymbolicLink)
{
    ASSERT_TRUE(CreateLocal_Path(Names("x/y"), root, {}, nullptr));
    fs::create_directory_symlink(outside.Path(), root + "host.example");
    std::string why;
    // The callback would allow any removal, so this shows that a link is neither followed nor
    // removed as a file in the way.
    EXPECT_FALSE(CreateLocal_Path(
        Names("host.example/dir/a.htm"), root, [](const std::string&) { return true; }, nullptr, &why));
    EXPECT_TRUE(fs::is_empty(outside.Path()));
    EXPECT_TRUE(fs::is_symlink(root + "host.example"));
}

TEST_F(CreateLocalPath, RemovesOnlyRegularFilesInsideTheRoot)
{
    const std::string victim = PlantLinks();

    // In turn: a link, a file behind a linked folder, a path with dot segments, a path outside the
    // root and a folder.
    EXPECT_FALSE(Cache_File_Remove(root + "h/link", root));
    EXPECT_FALSE(Cache_File_Remove(root + "linked/victim", root));
    EXPECT_FALSE(Cache_File_Remove(root + "h/../../" + fs::path(outside.Path()).filename().string() + "/victim", root));
    EXPECT_FALSE(Cache_File_Remove(victim, root));
    EXPECT_FALSE(Cache_File_Remove(root + "h", root)); // a folder
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::is_symlink(root + "h/link"));

    EXPECT_TRUE(Cache_File_Remove(root + "h/body", root));
    EXPECT_FALSE(fs::exists(root + "h/body"));
}

TEST_F(CreateLocalPath, OpensOnlyFilesReachedThroughRealFoldersInsideTheRoot)
{
    const std::string victim = PlantLinks();
    // Opening a FIFO for reading normally blocks until a writer comes, so a plain open would hang
    // the test here.
    ASSERT_EQ(mkfifo((root + "h/fifo").c_str(), 0600), 0);
    const std::string outsideName = fs::path(outside.Path()).filename().string();

    struct Case {
        std::string path;
        // Above 0: the exact errno. -1: the open must fail with some error other than ENOENT.
        int error; // 0: opened
    };
    const std::vector<Case> cases = {
        {root + "h/body", 0},
        {root + "h/fifo", 0}, // opened without waiting for a writer; the reader refuses it
        {root + "h/missing", ENOENT},
        {root + "nohost/body", ENOENT},
        {root + "h/link", ELOOP},
        {root + "linked/victim", -1},
        {root + "h/../../" + outsideName + "/victim", EINVAL},
        {victim, EINVAL},
        {root + "h/", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A successful call need not clear errno, so a value left by the round before could be
        // mistaken for this one's.
        errno = 0;
        const int fd = Cache_File_Open(c.path, root);
        // Saved at once, as close() and the checks below may change errno.
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        if (c.error == 0) {
            EXPECT_GE(fd, 0) << std::strerror(error);
        } else {
            EXPECT_LT(fd, 0);
            // The difference counts for callers: ENOENT says the body is gone, other errors say
            // that something wrong stands in its place.
            if (c.error > 0)
                EXPECT_EQ(error, c.error) << std::strerror(error);
            else
                EXPECT_NE(error, ENOENT) << "a link on the way is no missing file";
        }
    }
    CacheBodyReader reader;
    EXPECT_TRUE(reader.Adopt(Cache_File_Open(root + "h/body", root)));
    EXPECT_EQ(reader.Length(), 4);
    // The open itself succeeds, as the table shows; Adopt is what turns away a descriptor that is
    // no regular file.
    EXPECT_FALSE(reader.Adopt(Cache_File_Open(root + "h/fifo", root)));
}

} // namespace
} // namespace vp
