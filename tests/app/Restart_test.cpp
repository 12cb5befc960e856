// "Restart now": the arguments of the new copy, and a new copy that takes the folder this one
// lets go of.
#include "app/Restart.h"
#include "platform/EventLoop.h"
#include "tests/support/Loopback.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vp {
namespace {

TEST(RestartArgumentsTest, AreThisCopysWithTheFolderNamedWhenTheyDidNot)
{
    struct Case {
        std::vector<const char*> argv;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"veskproxy"}, {"--app-dir", "/srv/vp"}},
        {{"veskproxy", "--headless", "--cache", "off"}, {"--headless", "--cache", "off", "--app-dir", "/srv/vp"}},
        {{"veskproxy", "--app-dir", "/other"}, {"--app-dir", "/other"}},
        {{"veskproxy", "--app-dir=/other", "--create"}, {"--app-dir=/other", "--create"}},
        {{"veskproxy", "a b", "--app-dirx"}, {"a b", "--app-dirx", "--app-dir", "/srv/vp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.size());
        EXPECT_EQ(RestartArguments(static_cast<int>(c.argv.size()), c.argv.data(), "/srv/vp"), c.expected);
    }
}

TEST(RestartProgramTest, TheNewCopyTakesTheFolderThisOneLetsGo)
{
    test::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    const int port = test::FreePort();
    test::WriteFile(folder.File("VKR.INI"),
                    "[Configuration]\r\nMaximumConnection=10\r\nListeningPort=" + std::to_string(port) + "\r\n");
    platform::FolderLock lock;
    long holder = 0;
    std::string error;
    const std::string lockPath = folder.File("veskproxy.lock");
    ASSERT_EQ(lock.Take(lockPath, &holder, &error), platform::FolderLock::Result::Taken) << error;

    const char* argv[] = {"veskproxy", "--headless"};
    const std::vector<std::string> arguments = RestartArguments(2, argv, folder.Path());
    ASSERT_TRUE(RestartProgram(lock, VP_BINARY_DIR "/app/veskproxy", arguments, folder.Path(), &error)) << error;
    EXPECT_FALSE(lock.Holds());

    // The new copy writes its PID into the lock it holds and listens on the folder's port; it
    // ends on SIGTERM and lets the folder go. (Probing with a lock of our own could take the
    // folder from it, so the test reads the file and connects instead.)
    long started = 0;
    const std::int64_t deadline = platform::MonotonicMs() + 20000;
    while (platform::MonotonicMs() < deadline && started == 0) {
        const long pid = std::atol(test::ReadFile(lockPath).c_str());
        if (pid > 0 && pid != static_cast<long>(::getpid())) {
            test::TestClient client(port);
            if (client.WaitConnected())
                started = pid;
        }
        if (started == 0)
            ::usleep(20000);
    }
    ASSERT_GT(started, 0) << "no new copy listens on the folder";
    ASSERT_EQ(::kill(static_cast<pid_t>(started), SIGTERM), 0);
    bool released = false;
    while (!released && platform::MonotonicMs() < deadline + 10000) {
        platform::FolderLock probe;
        released = probe.Take(lockPath, &holder, &error) == platform::FolderLock::Result::Taken;
        if (!released)
            ::usleep(50000);
    }
    EXPECT_TRUE(released);
}

} // namespace
} // namespace vp
