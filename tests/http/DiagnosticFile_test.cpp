#include "http/DiagnosticFile.h"
#include "tests/support/TempFolder.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vp {
namespace {

namespace fs = std::filesystem;

class DiagnosticFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.Ok()); }

    // Offers `file` two lines and writes them; returns what the log was told.
    std::vector<std::string> Offer(DiagnosticFile& file)
    {
        std::vector<std::string> log;
        file.SetLogSink([&](const std::string& line) { log.push_back(line); });
        file.AppendHeaderLine("X: y");
        file.AppendHeaderLine("X: z");
        file.Flush();
        file.SetLogSink({});
        return log;
    }
    // A file that must be left alone: nothing written, one log line saying why, naming it.
    void ExpectLeftAlone(const std::string& at, std::string_view why)
    {
        DiagnosticFile file(at);
        const std::vector<std::string> log = Offer(file);
        EXPECT_TRUE(file.Refused());
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(at), std::string::npos) << log[0];
        EXPECT_NE(log[0].find(why), std::string::npos) << log[0];
    }

    test::TempFolder folder;
    std::string path = folder.File("unknown.txt");
};

mode_t PermissionsOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(DiagnosticFileTest, AppendsLinesToAnOwnerOnlyFile)
{
    const mode_t previous = ::umask(0); // the file's mode must not depend on the umask
    DiagnosticFile file(path);
    file.AppendHeaderLine("Connection: keep-alive");
    file.AppendHeaderLine("Keep-Alive: timeout=15");
    ::umask(previous);
    EXPECT_EQ(test::ReadFile(path), ""); // held, to be written in one go
    file.Flush();
    EXPECT_EQ(test::ReadFile(path), "Connection: keep-alive\r\nKeep-Alive: timeout=15\r\n");
    EXPECT_EQ(PermissionsOf(path), 0600u);
}

TEST_F(DiagnosticFileTest, NarrowsAFileOthersCouldRead)
{
    test::WriteFile(path, "old\r\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    DiagnosticFile(path).AppendHeaderLine("X: y");
    EXPECT_EQ(test::ReadFile(path), "old\r\nX: y\r\n");
    EXPECT_EQ(PermissionsOf(path), 0600u);
}

TEST_F(DiagnosticFileTest, NeverWritesThroughASymbolicLink)
{
    const std::string target = folder.File("target.txt");
    test::WriteFile(target, "keep");
    fs::create_symlink(target, path);
    ExpectLeftAlone(path, "symbolic link");
    EXPECT_EQ(test::ReadFile(target), "keep");
    EXPECT_TRUE(fs::is_symlink(path));

    // A dangling link must not create its target either.
    const std::string dangling = folder.File("dangling.txt");
    const std::string ghost = folder.File("ghost.txt");
    fs::create_symlink(ghost, dangling);
    ExpectLeftAlone(dangling, "symbolic link");
    EXPECT_FALSE(fs::exists(ghost));
}

TEST_F(DiagnosticFileTest, LeavesAFileOfAnotherUserAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    test::WriteFile(path, "theirs\r\n");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ExpectLeftAlone(path, "another user");
    EXPECT_EQ(test::ReadFile(path), "theirs\r\n");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0666u) << "not even its mode is changed";
}

TEST_F(DiagnosticFileTest, LeavesAFileWithAnotherNameAlone)
{
    const std::string elsewhere = folder.File("profile");
    test::WriteFile(elsewhere, "mine\n");
    ASSERT_EQ(::link(elsewhere.c_str(), path.c_str()), 0);
    ExpectLeftAlone(path, "hard link");
    EXPECT_EQ(test::ReadFile(elsewhere), "mine\n");
}

TEST_F(DiagnosticFileTest, DoesNotBlockOnAFifo)
{
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ExpectLeftAlone(path, "cannot be opened"); // at once: no reader, nothing written
    EXPECT_TRUE(fs::is_fifo(path));
    // With a reader it opens, and is still no regular file.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ExpectLeftAlone(path, "not a regular file");
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
}

TEST_F(DiagnosticFileTest, RotatesToOneOlderCopyAtTheCap)
{
    DiagnosticFile file(path, 50);
    const std::string rotated = path + ".1";
    // Each entry is 20 bytes with its CR LF.
    file.AppendHeaderLine("Line-1: aaaaaaaaaa");
    file.AppendHeaderLine("Line-2: aaaaaaaaaa");
    EXPECT_FALSE(fs::exists(rotated));
    file.AppendHeaderLine("Line-3: aaaaaaaaaa"); // 60 would pass 50
    file.Flush();
    EXPECT_EQ(test::ReadFile(rotated), "Line-1: aaaaaaaaaa\r\nLine-2: aaaaaaaaaa\r\n");
    EXPECT_EQ(test::ReadFile(path), "Line-3: aaaaaaaaaa\r\n");
    EXPECT_EQ(PermissionsOf(path), 0600u);
    file.AppendHeaderLine("Line-4: aaaaaaaaaa");
    file.AppendHeaderLine("Line-5: aaaaaaaaaa"); // the older copy is replaced
    file.Flush();
    EXPECT_EQ(test::ReadFile(rotated), "Line-3: aaaaaaaaaa\r\nLine-4: aaaaaaaaaa\r\n");
    EXPECT_EQ(test::ReadFile(path), "Line-5: aaaaaaaaaa\r\n");

    // An entry longer than the cap still lands in a file of its own.
    const std::string longLine = "Long: " + std::string(80, 'x');
    file.AppendHeaderLine(longLine);
    file.Flush();
    EXPECT_EQ(test::ReadFile(path), longLine + "\r\n");
    EXPECT_EQ(test::ReadFile(rotated), "Line-5: aaaaaaaaaa\r\n");
}

TEST_F(DiagnosticFileTest, HidesCredentialsAndEscapesControlBytes)
{
    const struct {
        std::string_view line;
        std::string_view written;
    } cases[] = {
        {"Authorization: Basic dXNlcjpwdw==", "Authorization: <hidden>"},
        {"Proxy-Authenticate: Basic realm=x", "Proxy-Authenticate: <hidden>"},
        {"X-Auth-Token: abc", "X-Auth-Token: <hidden>"},
        {"x-api-key: k", "x-api-key: <hidden>"},
        {"Cookie: a=b", "Cookie: <hidden>"},
        {" set-cookie : a=b", " set-cookie : <hidden>"},
        {"Keyboard: qwerty", "Keyboard: <hidden>"},
        {"X-Password: p", "X-Password: <hidden>"},
        {"X-Session: s", "X-Session: <hidden>"},
        {"X-CSRF: c", "X-CSRF: <hidden>"},
        {"X-Api-Secret: a", "X-Api-Secret: <hidden>"},
        {"X-Amz-Signature: v", "X-Amz-Signature: <hidden>"},
        {"Session token without colon", "<hidden>"},
        {"Accept: text/html", "Accept: text/html"},
        {"Referer: http://h/?token=1", "Referer: http://h/?token=1"}, // only names decide
        {std::string_view("X: a\rb\x7f\x01"
                          "c\0d",
                          11),
         "X: a\\x0Db\\x7F\\x01c\\x00d"},
        {"X: tab\there", "X: tab\\x09here"},
        {"X\nInjected: v", "X\\x0AInjected: v"},
        {"Authorization: a\r\nInjected: y", "Authorization: <hidden>"},
        {"X: caf\xe9", "X: caf\xe9"},
        {"", ""},
    };
    DiagnosticFile file(path);
    std::string expected;
    for (const auto& c : cases) {
        file.AppendHeaderLine(c.line);
        expected += std::string(c.written) + "\r\n";
    }
    file.Flush();
    EXPECT_EQ(test::ReadFile(path), expected);
}

TEST_F(DiagnosticFileTest, AMissingFolderIsAQuietFailureTriedAgainLater)
{
    const std::string inside = folder.File("later/file.txt");
    DiagnosticFile file(inside);
    EXPECT_TRUE(Offer(file).empty());
    EXPECT_FALSE(file.Refused());
    EXPECT_FALSE(fs::exists(folder.File("later")));
    fs::create_directory(folder.File("later"));
    file.AppendHeaderLine("X: now");
    file.Flush();
    EXPECT_EQ(test::ReadFile(inside), "X: now\r\n");
    DiagnosticFile(std::string()).AppendHeaderLine("X: y");
    fs::create_directory(path);
    ExpectLeftAlone(path, "cannot be opened");
    EXPECT_TRUE(fs::is_directory(path));
}

// Two objects on one path, as two engine loops have, write to one file: each line counts
// against the one cap, and after either rotates both write to the new file.
TEST_F(DiagnosticFileTest, ObjectsOnOnePathShareTheFileAndItsCap)
{
    DiagnosticFile a(path, 100), b(path, 100);
    const std::string rotated = path + ".1";
    std::string expected;
    for (int n = 1; n <= 5; ++n) { // five entries of 20 bytes fill the cap
        DiagnosticFile& file = n % 2 ? a : b;
        const std::string line = "Line-" + std::to_string(n) + ": aaaaaaaaaa";
        file.AppendHeaderLine(line);
        file.Flush();
        expected += line + "\r\n";
        EXPECT_EQ(test::ReadFile(path), expected);
    }
    EXPECT_FALSE(fs::exists(rotated));
    b.AppendHeaderLine("Line-6: aaaaaaaaaa");
    b.Flush();
    EXPECT_EQ(test::ReadFile(rotated), expected);
    EXPECT_EQ(test::ReadFile(path), "Line-6: aaaaaaaaaa\r\n");
    a.AppendHeaderLine("Line-7: aaaaaaaaaa"); // not into the older copy
    a.Flush();
    EXPECT_EQ(test::ReadFile(rotated), expected);
    EXPECT_EQ(test::ReadFile(path), "Line-6: aaaaaaaaaa\r\nLine-7: aaaaaaaaaa\r\n");
}

// Two engine loops, each with its own object on the same path, write blocks of five lines at
// once. A block is never mixed with another (a rotation may only cut it in two, between its
// lines), each file keeps to the cap, and the older copy and the file hold the latest lines of
// each loop without a gap: every line is counted against the file it went to.
TEST_F(DiagnosticFileTest, ObjectsOfTwoLoopsOnOneFileNeverMixTheirBlocks)
{
    constexpr int Loops = 2;
    constexpr int Blocks = 400;
    constexpr int BlockLines = 5;
    const struct {
        const char* name;
        std::uint64_t cap;
    } cases[] = {
        {"no rotation", 64u << 20},
        {"rotating", 8 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        fs::remove(path + ".1");
        std::atomic<int> ready{0};
        std::vector<std::thread> loops;
        for (int loop = 0; loop < Loops; ++loop)
            loops.emplace_back([&, loop] {
                DiagnosticFile file(path, c.cap);
                ++ready;
                while (ready < Loops) // both write at once
                    std::this_thread::yield();
                // Lines of unequal length, so that a mixed block cannot look whole by chance.
                const std::string filler(10 + 30 * loop, 'a' + static_cast<char>(loop));
                for (int b = 0; b < Blocks; ++b) {
                    for (int n = 0; n < BlockLines; ++n)
                        file.AppendHeaderLine("Loop-" + std::to_string(loop) + ": " + std::to_string(b) + " " +
                                              std::to_string(n) + " " + filler);
                    file.Flush();
                }
            });
        for (std::thread& t : loops)
            t.join();

        int lines = 0;
        int last[Loops] = {-1, -1}; // per loop: the number of its line read last, in both files
        for (const std::string& name : {path + ".1", path}) {
            if (!fs::exists(name))
                continue;
            const std::string text = test::ReadFile(name);
            EXPECT_LE(text.size(), c.cap) << name;
            std::istringstream in(text);
            std::string line;
            int loop = -1, block = -1, at = -1; // of the line before
            while (std::getline(in, line)) {
                ASSERT_FALSE(line.empty()) << name;
                ASSERT_EQ(line.back(), '\r') << name << ": " << line;
                int l = -1, b = -1, n = -1;
                char filler[64] = {};
                ASSERT_EQ(std::sscanf(line.c_str(), "Loop-%d: %d %d %63s", &l, &b, &n, filler), 4) << line;
                ASSERT_TRUE(l >= 0 && l < Loops) << line;
                EXPECT_EQ(std::string(filler), std::string(10 + 30 * l, 'a' + static_cast<char>(l))) << line;
                if (at >= 0) {
                    if (l == loop && b == block)
                        ASSERT_EQ(n, at + 1) << name << ": a block is out of order: " << line;
                    else
                        ASSERT_TRUE(at == BlockLines - 1 && n == 0) << name << ": blocks mixed at " << line;
                }
                loop = l, block = b, at = n;
                const int number = b * BlockLines + n;
                if (last[l] >= 0) {
                    ASSERT_EQ(number, last[l] + 1) << name << ": lines of loop " << l << " are missing before " << line;
                }
                last[l] = number;
                ++lines;
            }
        }
        for (int l = 0; l < Loops; ++l) {
            if (last[l] >= 0) {
                EXPECT_EQ(last[l], Blocks * BlockLines - 1) << "the last lines of loop " << l << " are missing";
            }
        }
        if (c.cap > 1u << 20)
            EXPECT_EQ(lines, Loops * Blocks * BlockLines);
        else
            EXPECT_TRUE(fs::exists(path + ".1"));
    }
}

} // namespace
} // namespace vp
