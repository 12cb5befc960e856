// The file module on real files, pipes and sockets: what closes when, writes cut short,
// modes, links, and replacing a file while it is being read.
#include "platform/Files.h"
#include "tests/support/Loopback.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vp::platform {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// True once the last descriptor of the pipe's write end is closed: the read end then
// reports a hang-up.
bool WriterGone(int readEnd)
{
    // The zero timeout makes this a snapshot that doesn't block. The kernel sets POLLHUP whether
    // or not it was asked for, and unread data adds POLLIN without hiding it, so only the hang-up
    // bit decides.
    pollfd p{readEnd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

// A descriptor that is already closed makes F_GETFD return -1, whose bits would all look set; the
// sign is tested first so that it counts as false.
bool CloseOnExec(const UniqueFd& fd)
{
    const int flags = ::fcntl(fd.Get(), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Permission bits including setuid, setgid and sticky, of a link itself and not of its target. A
// path that cannot be examined gives 0, the same answer as a file with no permissions.
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Uses lstat so that a dangling link counts as present: the name is taken even though nothing is
// behind it.
bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Steps of 7 through 26 letters visit each letter before repeating: salt 0 gives a, h, o, v, c and
// so on. The period of 26 does not divide 4096 (14 remain), so losing or doubling one page shifts
// everything after it and a comparison notices.
std::string Pattern(std::size_t size, char salt = 0)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(salt)) % 26);
    return s;
}

// Sets the umask for the life of the object.
class Umask {
public:
    // The umask belongs to the whole process and can only be read by setting it, so one call both
    // installs the new mask and yields the old one for the destructor.
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// The read end of a pipe is the witness here: the number in a UniqueFd cannot show whether the
// kernel's descriptor is really closed, but a hang-up on the other end can. Each section starts
// with a new pipe.
TEST(UniqueFd, ClosesWhatItHoldsWhenItGoesIsReplacedOrClosedButNotWhatItHandedOver)
{
    int p[2];
    // Overwrites the shared array, so the read end of the section before must be closed by hand
    // first; the write end is left to the UniqueFd under test.
    auto freshPipe = [&] { ASSERT_EQ(::pipe(p), 0); };

    freshPipe();
    {
        UniqueFd w(p[1]);
        EXPECT_TRUE(w.IsOpen());
        EXPECT_FALSE(WriterGone(p[0]));
    }
    EXPECT_TRUE(WriterGone(p[0])) << "closed when the object went";
    ::close(p[0]);

    freshPipe();
    {
        UniqueFd a(p[1]);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.IsOpen());
        EXPECT_EQ(b.Get(), p[1]);
        UniqueFd c;
        c = std::move(b);
        EXPECT_FALSE(b.IsOpen());
        EXPECT_FALSE(WriterGone(p[0])) << "moving closes nothing";
        // Assigning an empty object must close the old descriptor at once. The check stands inside
        // the block because c's destructor would close it anyway and hide a missing close.
        c = UniqueFd();
        EXPECT_TRUE(WriterGone(p[0])) << "closed when another took its place";
    }
    ::close(p[0]);

    freshPipe();
    int handed = -1;
    {
        UniqueFd w(p[1]);
        handed = w.Release();
        EXPECT_FALSE(w.IsOpen());
    }
    EXPECT_EQ(handed, p[1]);
    EXPECT_FALSE(WriterGone(p[0])) << "a released descriptor stays open";
    // Adopts the released number again, so that the descriptor still gets closed and Reset is
    // shown to work on it.
    UniqueFd again(handed);
    again.Reset();
    EXPECT_TRUE(WriterGone(p[0]));
    ::close(p[0]);

    // An error path reads errno after the descriptor went, even when closing failed.
    UniqueFd notOpen(100000); // far above any descriptor this process has: close() fails, EBADF
    // ENOSPC stands for the error that an earlier write left behind. It differs from the EBADF of
    // the failing close, so the check can tell a kept errno from an overwritten one.
    errno = ENOSPC;
    notOpen.Reset();
    EXPECT_EQ(errno, ENOSPC);

    freshPipe();
    UniqueFd w(p[1]);
    // Unlike Reset, Close reports whether closing worked. It leaves the object empty, so neither
    // the second call nor the destructor closes the number again.
    EXPECT_TRUE(w.Close());
    EXPECT_FALSE(w.IsOpen());
    EXPECT_TRUE(WriterGone(p[0]));
    EXPECT_TRUE(w.Close()) << "nothing left to close";
    ::close(p[0]);
}

// The handler runs in the middle of whatever the writing thread does, so it only adds to an
// atomic; relaxed order is enough for a bare count.
std::atomic<int> signalsTaken{0};
extern "C" void CountSignal(int)
{
    signalsTaken.fetch_add(1, std::memory_order_relaxed);
}

TEST(WriteAll, DeliversEveryByteThroughWritesThatSignalsCutShortOrInterrupt)
{
    // A one-page pipe whose reader takes a little at a time, and a signal (without
    // SA_RESTART) sent to the writing thread every few microseconds: the writes blocked on
    // the full pipe end early, some after part of their bytes (a short count), some before
    // any (EINTR).
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    UniqueFd readEnd(p[0]), writeEnd(p[1]);
    // A pipe normally holds far more than one page. Shrinking it makes 1 MiB of content need 256
    // fillings, so the writer blocks again and again where a signal can hit it.
    ASSERT_GT(::fcntl(writeEnd.Get(), F_SETPIPE_SZ, 4096), 0);

    struct sigaction action {
    }, previous{};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
    // Starts from zero again in case the test runs repeatedly in one process.
    signalsTaken = 0;

    const std::string content = Pattern(1024 * 1024);
    std::string received;
    // Reads until end of file, which comes only once the write end is closed. The signals are
    // aimed at the writing thread alone, so they do not end this loop early with EINTR. The string
    // belongs to this thread until it is joined.
    std::thread reader([&] {
        char chunk[1000];
        for (;;) {
            const ssize_t n = ::read(readEnd.Get(), chunk, sizeof chunk);
            if (n <= 0)
                break;
            received.append(chunk, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    std::atomic<bool> writing{true};
    // Taken here and not inside the ticker, where pthread_self() would name the ticker itself.
    const pthread_t writer = ::pthread_self();
    std::thread ticker([&] {
        while (writing) {
            ::pthread_kill(writer, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });

    // The order of the steps after this matters. The ticker is joined before the old action
    // returns, since a late SIGUSR2 under the default action would kill the process; the write end
    // is closed before the reader is joined, since the reader waits for end of file.
    const bool ok = WriteAll(writeEnd.Get(), content);
    writing = false;
    ticker.join();
    writeEnd.Reset();
    reader.join();
    ::sigaction(SIGUSR2, &previous, nullptr);

    EXPECT_TRUE(ok);
    EXPECT_GT(signalsTaken.load(), 0) << "the writes were never interrupted; the test shows nothing";
    EXPECT_EQ(received.size(), content.size());
    // Compared as a bool so that a failure does not print two strings of 1 MiB.
    EXPECT_TRUE(received == content) << "bytes lost, doubled or out of order";
}

// Nobody reads from the peer while WriteAll runs, so the socket must fill up. The caller then gets
// false with errno telling why, and the bytes already taken stay in the socket.
TEST(WriteAll, StopsWithEagainOnAFullNonBlockingSocketAfterWritingWhatFitted)
{
    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, s), 0);
    UniqueFd ours(s[0]), peer(s[1]);
    const std::string content = Pattern(16 * 1024 * 1024); // more than the socket buffers hold

    errno = 0;
    EXPECT_FALSE(WriteAll(ours.Get(), content));
    EXPECT_EQ(errno, EAGAIN);
    std::string received;
    char chunk[65536];
    // The peer is non-blocking too: once it is drained, read returns -1 and the loop ends,
    // although our end is still open.
    for (ssize_t n; (n = ::read(peer.Get(), chunk, sizeof chunk)) > 0;)
        received.append(chunk, static_cast<std::size_t>(n));
    // More than nothing and less than everything proves that the call really stopped part way; the
    // comparison after it shows that what arrived is an unbroken beginning of the content.
    ASSERT_GT(received.size(), 0u);
    ASSERT_LT(received.size(), content.size());
    EXPECT_TRUE(content.compare(0, received.size(), received) == 0);
}

// Each test gets a new fixture and with it new paths. The folder is declared first because the
// three paths are built from it as members are initialised; they are only names until a test makes
// something there.
class FilesTest : public ::testing::Test {
protected:
    TempFolder folder;
    const std::string file = folder.File("file");
    const std::string target = folder.File("target");
    const std::string link = folder.File("link");
};

TEST_F(FilesTest, MadeFilesAreOwnerOnlyUnlessAskedAndEveryDescriptorIsCloseOnExec)
{
    const Umask none(0); // the modes must come from the code, not from the umask
    // No mode is given, so the check below is on the default.
    const UniqueFd made = OpenToWrite(file, O_WRONLY | O_APPEND, Create::New);
    ASSERT_TRUE(made.IsOpen()) << std::strerror(errno);
    EXPECT_EQ(ModeOf(file), OwnerOnlyFile);
    EXPECT_TRUE(CloseOnExec(made));

    const std::string shared = folder.File("shared");
    // The descriptor is a temporary that closes at the end of this statement; the file and its
    // mode remain to be examined.
    EXPECT_TRUE(OpenToWrite(shared, O_WRONLY, Create::IfMissing, 0640).IsOpen());
    EXPECT_EQ(ModeOf(shared), 0640u);

    const UniqueFd read = OpenToRead(file);
    ASSERT_TRUE(read.IsOpen());
    EXPECT_TRUE(CloseOnExec(read));
}

// Each row sets up the file afresh, opens it in one way, appends "new" if that worked and compares
// what is left on disk.
TEST_F(FilesTest, EachWayOfCreatingTreatsAMissingOrAnExistingFileAsItSays)
{
    struct Case {
        const char* name;
        Create create;
        bool exists;
        int error;             // of the open; 0: opened
        const char* afterward; // the file's content after writing "new" (nullptr: no file)
    };
    // O_APPEND is what tells keeping from emptying. Without it "new" would overwrite the three
    // bytes of "old" at offset 0, and IfMissing would end with the same content as Empty.
    const Case cases[] = {
        {"No, missing", Create::No, false, ENOENT, nullptr},
        {"No, there", Create::No, true, 0, "oldnew"},
        {"IfMissing, missing", Create::IfMissing, false, 0, "new"},
        {"IfMissing, there", Create::IfMissing, true, 0, "oldnew"},
        {"New, missing", Create::New, false, 0, "new"},
        {"New, there", Create::New, true, EEXIST, "old"},
        {"Empty, missing", Create::Empty, false, 0, "new"},
        {"Empty, there", Create::Empty, true, 0, "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(file.c_str());
        if (c.exists)
            WriteFile(file, "old");
        // The unlink above sets ENOENT when there is nothing to remove, the very error that the
        // first row expects from the open.
        errno = 0;
        const UniqueFd fd = OpenToWrite(file, O_WRONLY | O_APPEND, c.create);
        EXPECT_EQ(fd.IsOpen() ? 0 : errno, c.error);
        if (fd.IsOpen()) {
            EXPECT_TRUE(WriteAll(fd.Get(), "new"));
        }
        EXPECT_EQ(Exists(file), c.afterward != nullptr);
        if (c.afterward) {
            EXPECT_EQ(ReadFile(file), c.afterward);
        }
    }
}

TEST_F(FilesTest, NoWayOfWritingGoesThroughASymbolicLink)
{
    struct Case {
        const char* name;
        bool dangling; // the link points at nothing
        Create create;
        int error;
    };
    // An exclusive creation fails with EEXIST on any existing name, and a link counts as one even
    // when it dangles. The other ways get as far as the link itself and are refused with ELOOP.
    const Case cases[] = {
        {"to a file, No", false, Create::No, ELOOP},
        {"to a file, IfMissing", false, Create::IfMissing, ELOOP},
        {"to a file, New", false, Create::New, EEXIST},
        {"to a file, Empty", false, Create::Empty, ELOOP},
        {"to nothing, IfMissing", true, Create::IfMissing, ELOOP},
        {"to nothing, New", true, Create::New, EEXIST},
        {"to nothing, Empty", true, Create::Empty, ELOOP},
    };
    // Both names are made anew for each row, so damage done by one row cannot show up in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(target.c_str());
        ::unlink(link.c_str());
        if (!c.dangling)
            WriteFile(target, "kept");
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        errno = 0;
        EXPECT_FALSE(OpenToWrite(link, O_WRONLY | O_APPEND, c.create).IsOpen());
        EXPECT_EQ(errno, c.error);
        if (c.dangling) {
            EXPECT_FALSE(Exists(target)) << "nothing made where the link points";
        } else {
            EXPECT_EQ(ReadFile(target), "kept");
        }
    }
}

TEST_F(FilesTest, ReadingFollowsALinkOnlyWhenAskedTo)
{
    WriteFile(target, "through the link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const UniqueFd followed = OpenToRead(link, Links::Follow);
    ASSERT_TRUE(followed.IsOpen());
    std::string content;
    EXPECT_TRUE(ReadAll(followed.Get(), content));
    EXPECT_EQ(content, "through the link");

    errno = 0;
    EXPECT_FALSE(OpenToRead(link, Links::Refuse).IsOpen());
    EXPECT_EQ(errno, ELOOP);
    // Refuse concerns links only: the same file opens under its own name.
    EXPECT_TRUE(OpenToRead(target, Links::Refuse).IsOpen());
}

TEST_F(FilesTest, ReadWholeFileTellsAMissingFileFromOneThatCannotBeRead)
{
    const std::string big = Pattern(200 * 1024 + 3); // more than one read takes
    WriteFile(file, big);
    // Starts as the opposite of the expected answer, so a call that leaves the flag alone fails
    // the check.
    bool missing = true;
    EXPECT_EQ(ReadWholeFile(file, &missing), big);
    EXPECT_FALSE(missing);

    std::string error;
    EXPECT_EQ(ReadWholeFile(folder.File("none"), &missing, &error), std::nullopt);
    EXPECT_TRUE(missing);
    EXPECT_EQ(error, "Cannot open " + folder.File("none") + ": " + std::strerror(ENOENT));
    // The system reports ENOTDIR here, not ENOENT; both have to count as missing.
    EXPECT_EQ(ReadWholeFile(file + "/below", &missing), std::nullopt);
    EXPECT_TRUE(missing) << "a file where a folder should be: there is no such file either";

    // A folder can be opened for reading, and only the read fails. Hence the message says "Cannot
    // read" and not "Cannot open", and the file does not count as missing.
    EXPECT_EQ(ReadWholeFile(folder.File("."), &missing, &error), std::nullopt);
    EXPECT_FALSE(missing);
    EXPECT_EQ(error, "Cannot read " + folder.File(".") + ": " + std::strerror(EISDIR));
}

TEST_F(FilesTest, ReplacingGivesExactlyTheModeAskedWhateverTheUmaskAndLeavesNoTemporary)
{
    // A mode merely passed to open would be cut by the mask: 0644 becomes 0600 under 077 and 0400
    // under 0277. From the second round on a file with the other mode is already there, so a mode
    // taken over from the old file would show too.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
        for (const mode_t mode : {OwnerOnlyFile, mode_t{0644}}) {
            SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask << ", mode " << mode);
            const Umask umask(mask);
            std::string error;
            ASSERT_TRUE(ReplaceFileAtomically(file, "content", mode, &error)) << error;
            EXPECT_EQ(ModeOf(file), mode);
            EXPECT_EQ(ReadFile(file), "content");
            EXPECT_FALSE(Exists(file + ".tmp"));
        }
    }
}

TEST_F(FilesTest, ReadersOfAFileBeingReplacedSeeTheOldContentOrTheNewWholeNeverAMix)
{
    // The salts make the two contents differ at every offset ('b' against 'c' at the start), and
    // the lengths differ as well, so a mixture or a cut-off read equals neither.
    const std::string first = Pattern(300 * 1024, 1);
    const std::string second = Pattern(200 * 1024, 2);
    ASSERT_TRUE(ReplaceFileAtomically(file, first));
    // Opened before the replacements begin and read only after them, to show that this descriptor
    // still reaches the first file although the name has moved on.
    const UniqueFd heldOpen = OpenToRead(file);

    std::atomic<bool> replacing{true};
    int reads = 0, mixed = 0;
    std::thread reader([&] {
        while (replacing) {
            const std::optional<std::string> seen = ReadWholeFile(file);
            ++reads;
            // A failed read counts as mixed too: the name must lead to a complete file at every
            // moment, with no gap between the old one and the new.
            if (!seen || (*seen != first && *seen != second))
                ++mixed;
        }
    });
    bool allReplaced = true;
    // Even rounds write the second content and odd ones the first, so round 19 leaves the first in
    // place. The replacement stands left of && so that it still runs after an earlier failure.
    for (int round = 0; round < 20; ++round)
        allReplaced = ReplaceFileAtomically(file, round % 2 == 0 ? second : first) && allReplaced;
    replacing = false;
    reader.join();

    EXPECT_TRUE(allReplaced);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
    EXPECT_EQ(ReadFile(file), first);
    std::string old;
    EXPECT_TRUE(ReadAll(heldOpen.Get(), old));
    EXPECT_TRUE(old == first) << "a reader that had it open keeps the file it opened";
}

// Three failures at three stages: writing the temporary file, creating it, and renaming it over
// the old one. The message names the stage and the path concerned.
TEST_F(FilesTest, AReplacementThatFailsLeavesTheOldFileWholeAndSaysWhy)
{
    ASSERT_TRUE(ReplaceFileAtomically(file, "the old content"));
    std::string error;

    // The disk takes no more than 64 KiB per file: the write fails half way.
    {
        rlimit previous{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        rlimit small = previous;
        small.rlim_cur = 64 * 1024;
        // Exceeding the limit raises SIGXFSZ, which by default ends the process; ignored, it lets
        // the write fail with EFBIG. So it is ignored before the limit drops and restored only
        // after the limit is back. Both apply to the whole process, hence the checks wait until
        // then.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool replaced = ReplaceFileAtomically(file, Pattern(1024 * 1024), OwnerOnlyFile, &error);
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(replaced);
        EXPECT_EQ(error, "Cannot write " + file + ".tmp: " + std::strerror(EFBIG));
        EXPECT_EQ(ReadFile(file), "the old content");
        EXPECT_FALSE(Exists(file + ".tmp"));
    }

    // A link planted at the temporary name is not written through.
    WriteFile(target, "kept");
    // The temporary name is predictable, the path plus ".tmp", so anything may already be there.
    // The target's content shows whether the link was followed.
    ASSERT_EQ(::symlink(target.c_str(), (file + ".tmp").c_str()), 0);
    EXPECT_FALSE(ReplaceFileAtomically(file, "new", OwnerOnlyFile, &error));
    EXPECT_EQ(error, "Cannot create " + file + ".tmp: " + std::strerror(ELOOP));
    EXPECT_EQ(ReadFile(file), "the old content");
    EXPECT_EQ(ReadFile(target), "kept");
    ::unlink((file + ".tmp").c_str());

    // A folder in the way of the rename.
    const std::string busy = folder.File("busy");
    // Creating and writing the temporary file succeed here; a file cannot be renamed over a
    // folder, so only the last step fails, and the finished temporary must still be removed.
    ASSERT_EQ(::mkdir(busy.c_str(), OwnerOnlyFolder), 0);
    WriteFile(busy + "/inside", "x");
    EXPECT_FALSE(ReplaceFileAtomically(busy, "new", OwnerOnlyFile, &error));
    EXPECT_EQ(error, "Cannot replace " + busy + ": " + std::strerror(EISDIR));
    EXPECT_EQ(ReadFile(busy + "/inside"), "x");
    EXPECT_FALSE(Exists(busy + ".tmp"));
}

} // namespace
} // namespace vp::platform
