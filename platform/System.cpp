/*
 * Answers small questions about the process and its machine, and adjusts a few process-wide
 * settings, mostly by one direct call to the kernel, Qt or glibc. The functions hardly depend on
 * each other, and the one piece of state kept here is the time of the last heap trim, which all
 * threads share. TuneAllocator and RaiseOpenFileLimit change the whole process, not just the
 * calling thread. Failures come back as values such as -1, false, an empty text or a fallback
 * path.
 */
#include "platform/System.h"

#include "platform/EventLoop.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <QStringList>
#include <atomic>
#include <cstring>
#include <limits>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VP_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VP_SANITIZED_HEAP 1
#endif
#endif
#ifndef VP_SANITIZED_HEAP
// Defined as 0 rather than left undefined, so that ReturnFreeMemory can test it with a plain #if.
#define VP_SANITIZED_HEAP 0
#endif

namespace vp::platform {

std::string ExecutablePath()
{
    char buffer[4096];
    // readlink writes no terminating null, so the text is built from the returned length; -1 for a
    // failure ends up as the empty string.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

std::string ExecutableFolder()
{
    // Qt knows the folder only once the application object exists; before that the link is read
    // directly.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath().toStdString();
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return ".";
    std::string path(buffer, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    // "/opt/app/server" gives "/opt/app". A program directly in the root, "/server", has its slash
    // at 0 and gives "/", not an empty text.
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::int64_t UtcNowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

std::int64_t UtcNowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

int VersionMajor()
{
    return VP_VERSION_MAJOR;
}

int VersionMinor()
{
    return VP_VERSION_MINOR;
}

int VersionRevision()
{
    return VP_VERSION_REVISION;
}

std::string VersionText()
{
    return std::to_string(VersionMajor()) + "." + std::to_string(VersionMinor()) + "." +
           std::to_string(VersionRevision());
}

bool FileExists(const std::string& path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts, while a directory does not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t FileLength(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

std::string CurrentDirectory()
{
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}

bool StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingDirectory)
{
    QStringList args;
    for (const std::string& a : arguments)
        args << QString::fromStdString(a);
    // The arguments go as a list and through no shell, so spaces and quotes in them need no
    // escaping.
    return QProcess::startDetached(QString::fromStdString(program), args, QString::fromStdString(workingDirectory));
}

void ReturnFreeMemory()
{
#if VP_SANITIZED_HEAP
    // The sanitizers' allocator holds the heap: glibc's has nothing to give back, and trimming
    // it from several threads beside that allocator breaks its arenas.
    return;
#else
    // malloc_trim walks every arena under its lock: the loops share at most two trims a second.
    static std::atomic<std::int64_t> lastTrim{std::numeric_limits<std::int64_t>::min() / 2};
    const std::int64_t now = MonotonicMs();
    std::int64_t last = lastTrim.load(std::memory_order_relaxed);
    // The exchange lets one thread through when several arrive together: the others find lastTrim
    // changed and return. With a last trim at 1000, a call at 1400 returns and one at 1500 trims.
    // The starting value is half the minimum so that the subtraction cannot overflow and the first
    // call passes.
    if (now - last < 500 || !lastTrim.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;
    ::malloc_trim(0);
#endif
}

void TuneAllocator()
{
    ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024); // ReturnFreeMemory gives it back once a second
}

std::int64_t OpenFileLimit()
{
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<std::int64_t>(limit.rlim_cur) : -1;
}

std::int64_t RaiseOpenFileLimit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    // A process may raise its soft limit up to the hard one without privileges. The limit is read
    // again afterwards, so the result is what is really in force even if setrlimit failed.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<std::int64_t>(limit.rlim_cur);
}

std::string ErrorText(int error)
{
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer); // the GNU form: the text, in `buffer` or static
}

} // namespace vp::platform
