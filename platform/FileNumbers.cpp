#include "platform/FileNumbers.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vp::platform {

namespace {

void SetError(int* error, int value)
{
    if (error)
        *error = value;
}

int CloseOnce(int fd)
{
    // On Linux the descriptor is gone even when close() reports EINTR: never retry it.
    return ::close(fd);
}

} // namespace

FileNumbers::~FileNumbers()
{
    for (int fd : fds_)
        if (fd >= 0)
            CloseOnce(fd);
}

int FileNumbers::Take(int fd)
{
    for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) {
            fds_[i] = fd;
            return static_cast<int>(i) + 1;
        }
    }
    fds_.push_back(fd);
    return static_cast<int>(fds_.size());
}

int FileNumbers::CreateForAppend(const std::string& path, int* error) noexcept
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetError(error, errno);
        return 0;
    }
    try {
        return Take(fd);
    } catch (...) {
        CloseOnce(fd);
        ::unlink(path.c_str());
        SetError(error, ENOMEM);
        return 0;
    }
}

int FileNumbers::OpenForAppend(const std::string& path, int* error) noexcept
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetError(error, errno);
        return 0;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        CloseOnce(fd);
        SetError(error, EINVAL);
        return 0;
    }
    try {
        return Take(fd);
    } catch (...) {
        CloseOnce(fd);
        SetError(error, ENOMEM);
        return 0;
    }
}

bool FileNumbers::Write(int number, std::string_view bytes) noexcept
{
    if (!IsOpen(number))
        return false;
    const int fd = fds_[static_cast<std::size_t>(number - 1)];
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool FileNumbers::Flush(int number) noexcept
{
    if (!IsOpen(number))
        return false;
    return ::fdatasync(fds_[static_cast<std::size_t>(number - 1)]) == 0;
}

bool FileNumbers::Close(int number) noexcept
{
    if (!IsOpen(number))
        return false;
    int& fd = fds_[static_cast<std::size_t>(number - 1)];
    const bool ok = CloseOnce(fd) == 0;
    fd = -1;
    while (!fds_.empty() && fds_.back() < 0)
        fds_.pop_back();
    return ok;
}

bool FileNumbers::IsOpen(int number) const noexcept
{
    return number >= 1 && static_cast<std::size_t>(number) <= fds_.size() &&
           fds_[static_cast<std::size_t>(number - 1)] >= 0;
}

int FileNumbers::LowestFree() const noexcept
{
    for (std::size_t i = 0; i < fds_.size(); ++i)
        if (fds_[i] < 0)
            return static_cast<int>(i) + 1;
    return static_cast<int>(fds_.size()) + 1;
}

int FileNumbers::OpenCount() const noexcept
{
    int count = 0;
    for (int fd : fds_)
        if (fd >= 0)
            ++count;
    return count;
}

} // namespace vp::platform
