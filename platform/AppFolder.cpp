/*
 * Prepares and guards a folder on disk: creates missing path parts, puts files in place, strips
 * group and other permissions, finds the user's data folder and holds a lock file. The functions
 * work straight on the file system and share no state; the lock object keeps one descriptor, and
 * the lock lasts as long as that stays open. Failures come back as a return value plus text in an
 * optional `error`, built from errno before another call can change it.
 */
#include "platform/AppFolder.h"

#include "platform/System.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vp::platform {

namespace fs = std::filesystem;

namespace {

void SetError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

std::string Describe(const std::string& what, const std::string& path, int code)
{
    return what + " " + path + ": " + ErrorText(code);
}

// Drops the group and other bits of one entry; true when it changed.
bool Tighten(const std::string& path, const struct stat& st)
{
    // Links, sockets and devices are left alone; chmod on a link would change its target instead.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return false;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & 077) == 0)
        return false;
    // Owner bits and the set-ID and sticky bits stay: 0644 becomes 0600, 02755 becomes 02700. A
    // refused chmod counts as unchanged.
    return ::chmod(path.c_str(), mode & 07700) == 0;
}

} // namespace

bool FolderExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the entry itself, so a link whose target is gone still counts as present.
bool PathExists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool MakeFolders(const std::string& path, mode_t mode, std::string* error)
{
    if (path.empty()) {
        SetError(error, "no folder named");
        return false;
    }
    std::size_t end = 0;
    // Grows the path one slash at a time: "/a/b" gives "/a", then "/a/b" once find returns npos
    // and substr takes the whole text. Searching from end + 1 steps over the leading slash.
    while (end != std::string::npos) {
        end = path.find('/', end + 1);
        const std::string part = path.substr(0, end);
        if (part.empty() || FolderExists(part))
            continue;
        // EEXIST is fine when a folder stands there by now: another process may have made it since
        // the check above.
        if (::mkdir(part.c_str(), mode) != 0 && !(errno == EEXIST && FolderExists(part))) {
            SetError(error, Describe(errno == EEXIST ? "Not a folder:" : "Cannot create", part,
                                     errno == EEXIST ? ENOTDIR : errno));
            return false;
        }
        ::chmod(part.c_str(), mode); // exactly `mode`, whatever the umask
    }
    return true;
}

bool CopyFileIfMissing(const std::string& source, const std::string& destination, mode_t mode, std::string* error)
{
    // Existing content is not compared or updated; whatever holds the name counts as success.
    if (PathExists(destination))
        return true;
    const UniqueFd in = OpenToRead(source);
    if (!in.IsOpen()) {
        SetError(error, Describe("Cannot read", source, errno));
        return false;
    }
    // Written under another name and linked into place: a copy cut short never takes the
    // name, and link() never replaces what appeared there meanwhile.
    const std::string temporary = destination + ".new-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    UniqueFd out = OpenToWrite(temporary, O_WRONLY, Create::New, mode);
    if (!out.IsOpen()) {
        SetError(error, Describe("Cannot create", temporary, errno));
        return false;
    }
    // The mode given at creation is cut by the umask; fchmod sets it exactly. From here `code`
    // keeps the first error, and a nonzero value skips the copy loop.
    int code = ::fchmod(out.Get(), mode) == 0 ? 0 : errno;
    char chunk[65536];
    while (code == 0) {
        const ssize_t n = ::read(in.Get(), chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || !WriteAll(out.Get(), std::string_view(chunk, static_cast<std::size_t>(n))))
            code = errno;
    }
    // Closing can report a write error that was held back, so it is checked before the copy gets
    // its final name.
    if (!out.Close() && code == 0)
        code = errno;
    const bool ok = code == 0;
    // EEXIST means another process put the file there first, which is as good as having copied it.
    if (ok && ::link(temporary.c_str(), destination.c_str()) != 0 && errno != EEXIST) {
        SetError(error, Describe("Cannot create", destination, errno));
        ::unlink(temporary.c_str());
        return false;
    }
    ::unlink(temporary.c_str());
    if (!ok)
        SetError(error, Describe("Cannot copy to", destination, code));
    return ok;
}

int TightenToOwner(const std::string& path, bool below)
{
    struct stat st {};
    // stat follows a link at `path` itself, while the entries below are read with lstat so that
    // links among them are skipped.
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    int changed = Tighten(path, st) ? 1 : 0;
    if (!below || !S_ISDIR(st.st_mode))
        return changed;
    // An error ends the walk quietly; the count then covers what was changed up to that point.
    std::error_code ec;
    // The iterator does not follow links into other folders.
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().string();
        if (::lstat(entry.c_str(), &st) == 0 && Tighten(entry, st))
            ++changed;
    }
    return changed;
}

std::string DataHomeFolder()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return xdg;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/')
        home = h;
    else if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        home = pw->pw_dir;
    if (home.empty())
        return {};
    // Trailing slashes go, so "/home/u//" gives "/home/u/.local/share"; a home of "/" becomes
    // empty below, giving "/.local/share" without a double slash.
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return (home == "/" ? std::string() : home) + "/.local/share";
}

void FolderLock::Release()
{
    fd_.Reset(); // closing the last descriptor of the open file drops the lock
}

FolderLock::Result FolderLock::Take(const std::string& path, long* holder, std::string* error)
{
    // flock belongs to the open file, so a lock this object still held on the same path would
    // refuse the new descriptor. After a failed Take the object therefore holds nothing, even if
    // it did before.
    Release();
    if (holder)
        *holder = 0;
    // Close-on-exec: a script the program starts must not keep the folder locked.
    UniqueFd fd = OpenToWrite(path, O_RDWR, Create::IfMissing);
    if (!fd.IsOpen()) {
        SetError(error, Describe("Cannot open", path, errno));
        return Result::Failed;
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code == EWOULDBLOCK) {
            // The zeroed last byte is never read into, so strtol finds an end.
            char text[32] = {};
            const ssize_t n = ::pread(fd.Get(), text, sizeof text - 1, 0);
            if (holder && n > 0)
                *holder = std::strtol(text, nullptr, 10);
            return Result::Held;
        }
        SetError(error, Describe("Cannot lock", path, code));
        return Result::Failed;
    }
    ::fchmod(fd.Get(), OwnerOnlyFile);
    // Written only once the lock is held, so a process that was refused cannot overwrite the
    // holder's PID. Truncating first removes the rest of a longer, older entry.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.Get(), 0) != 0 ||
        ::pwrite(fd.Get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same; a second copy just cannot name this process.
        SetError(error, Describe("Cannot write the PID into", path, errno));
    }
    fd_ = std::move(fd);
    // Taken may come with `error` set, when just the PID could not be written; callers must go by
    // the result.
    return Result::Taken;
}

} // namespace vp::platform
