#include "http/DiagnosticFile.h"
#include "tests/support/TempFolder.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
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

} // namespace
} // namespace vp
