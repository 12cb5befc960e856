/*
 * Thin layer over the POSIX file calls that fixes their awkward parts: ownership of descriptors,
 * interrupted or short transfers, and errno surviving cleanup. The open functions return a
 * UniqueFd that may hold nothing, so callers test IsOpen and then read errno.
 * ReplaceFileAtomically builds on these pieces in a strict order: write a temporary file, flush
 * it, close it, rename it, then flush the folder.
 */
#include "platform/Files.h"

#include "platform/System.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vp::platform {

namespace {

std::string Describe(const std::string& what, const std::string& path, int code)
{
    return what + " " + path + ": " + ErrorText(code);
}

void SetError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

// Gives "." for "a.txt", "/" for "/a.txt" and "/x" for "/x/a.txt".
std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int CreateFlags(Create create)
{
    switch (create) {
    case Create::No:
        return 0;
    case Create::IfMissing:
        return O_CREAT;
    case Create::New:
        return O_CREAT | O_EXCL;
    case Create::Empty:
        return O_CREAT | O_TRUNC;
    }
    return 0;
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    // The source lets go before this object takes over, so the two never own one descriptor
    // together.
    if (this != &other)
        Reset(other.Release());
    return *this;
}

int UniqueFd::Release() noexcept
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::Reset(int fd) noexcept
{
    // Resetting to the descriptor already held must not close it, or the object would keep a dead
    // number.
    if (fd_ >= 0 && fd_ != fd) {
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

bool UniqueFd::Close() noexcept
{
    if (fd_ < 0)
        return true;
    // On Linux the descriptor is gone even when close() reports EINTR: never retry it.
    return ::close(Release()) == 0;
}

bool WriteAll(int fd, std::string_view bytes) noexcept
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // If 4 of 10 bytes were written, the next round starts at the fifth with 6 to go.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ReadAll(int fd, std::string& out)
{
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read of 0 bytes means the end of the file, so an empty file succeeds and appends
        // nothing.
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

UniqueFd OpenToRead(const std::string& path, Links links) noexcept
{
    const int flags = O_RDONLY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    return UniqueFd(::open(path.c_str(), flags));
}

UniqueFd OpenToWrite(const std::string& path, int access, Create create, mode_t mode) noexcept
{
    // The mode counts only when this call creates the file; an existing one keeps its permissions.
    return UniqueFd(::open(path.c_str(), access | CreateFlags(create) | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode, std::string* error)
{
    // In the same folder as the target, since rename cannot move a file across file systems.
    const std::string temp = path + ".tmp";
    UniqueFd fd = OpenToWrite(temp, O_WRONLY, Create::Empty, OwnerOnlyFile);
    if (!fd.IsOpen()) {
        SetError(error, Describe("Cannot create", temp, errno));
        return false;
    }
    auto fail = [&](const char* what, const std::string& name) {
        // Taken first, because the unlink below may overwrite the errno that explains the failure.
        const int code = errno;
        fd.Reset();
        ::unlink(temp.c_str());
        SetError(error, Describe(what, name, code));
        return false;
    };
    // Exactly `mode`, whatever the umask, before any byte is in it.
    if (::fchmod(fd.Get(), mode) != 0)
        return fail("Cannot set the permissions of", temp);
    if (!WriteAll(fd.Get(), content))
        return fail("Cannot write", temp);
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(fd.Get()) != 0)
        return fail("Cannot flush", temp);
    // Some write errors show up only at close, so the result is checked while the old file is
    // still in place.
    if (!fd.Close())
        return fail("Cannot write", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail("Cannot replace", path);
    // Make the rename itself durable; a folder that cannot be synced is no reason to fail.
    const UniqueFd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.IsOpen())
        ::fsync(folder.Get());
    return true;
}

std::optional<std::string> ReadWholeFile(const std::string& path, bool* missing, std::string* error)
{
    if (missing)
        *missing = false;
    const UniqueFd fd = OpenToRead(path);
    if (!fd.IsOpen()) {
        // ENOTDIR counts as missing too: when "/a" is a plain file, "/a/b" cannot exist. The error
        // text is filled in for a missing file as well.
        if (missing)
            *missing = errno == ENOENT || errno == ENOTDIR;
        SetError(error, Describe("Cannot open", path, errno));
        return std::nullopt;
    }
    std::string content;
    // What was read before a failure is discarded, so a caller does not mistake part of a file for
    // the whole.
    if (!ReadAll(fd.Get(), content)) {
        SetError(error, Describe("Cannot read", path, errno));
        return std::nullopt;
    }
    return content;
}

} // namespace vp::platform
