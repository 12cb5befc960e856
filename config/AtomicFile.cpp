/*
 * Writes a file by building its new version beside it and swapping that in with one rename, and
 * reads a file whole into a string. The order of the write path matters: permissions first, then
 * content, fsync and close, and only then the rename, so the final name never points to content
 * that was not flushed. A failure reported after the temporary file was opened also removes it.
 * Error texts are built from errno, so its value is taken before any cleanup call.
 */
#include "config/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vp {

namespace {

std::string Describe(const std::string& what, const std::string& path, int code)
{
    return what + " " + path + ": " + std::strerror(code);
}

void SetError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

std::string FolderOf(const std::string& path)
{
    // "conf/a.ini" gives "conf", "a.ini" gives ".", and "/a.ini" gives "/", since cutting at the
    // slash would leave an empty name that cannot be opened.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write may take fewer bytes than offered: of 10 bytes with 4 taken, the next round
        // offers the last 6.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

bool ReplaceFileAtomically(const std::string& path, std::string_view content, std::optional<mode_t> mode,
                           std::string* error)
{
    struct stat existing {
    };
    // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    if (!mode && ::stat(path.c_str(), &existing) == 0)
        mode = existing.st_mode & 07777;

    const std::string temp = path + ".tmp";
    // A stale temporary file of an earlier crash is simply overwritten; never follow a link there.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        SetError(error, Describe("Cannot create", temp, errno));
        return false;
    }
    auto fail = [&](const char* what) {
        // Copied first, because close and unlink may change errno.
        const int code = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        SetError(error, Describe(what, temp, code));
        return false;
    };
    // The mode given to open is cut by the umask and has no effect on a leftover temporary file,
    // so the wanted bits are set explicitly, before any content is written.
    if (mode && ::fchmod(fd, *mode) != 0)
        return fail("Cannot set the permissions of");
    if (!WriteAll(fd, content))
        return fail("Cannot write");
    if (::fsync(fd) != 0)
        return fail("Cannot flush");
    // Does not go through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        SetError(error, Describe("Cannot write", temp, code));
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        SetError(error, Describe("Cannot replace", path, code));
        return false;
    }
    // Make the rename itself durable; a folder that cannot be synced is no reason to fail.
    const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

std::optional<std::string> ReadWholeFile(const std::string& path, bool* missing, std::string* error)
{
    if (missing)
        *missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a folder in the path is really a file, so the file cannot exist
        // either.
        if (missing)
            *missing = errno == ENOENT || errno == ENOTDIR;
        SetError(error, Describe("Cannot open", path, errno));
        return std::nullopt;
    }
    std::string content;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            ::close(fd);
            SetError(error, Describe("Cannot read", path, code));
            return std::nullopt;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

} // namespace vp
