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

} // namespace

FileNumbers::~FileNumbers() = default;

int FileNumbers::Take(UniqueFd& fd)
{
    for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (!fds_[i].IsOpen()) {
            fds_[i] = std::move(fd);
            return static_cast<int>(i) + 1;
        }
    }
    fds_.push_back(std::move(fd)); // leaves `fd` as it was when it throws
    return static_cast<int>(fds_.size());
}

int FileNumbers::CreateForAppend(const std::string& path, int* error) noexcept
{
    UniqueFd fd = OpenToWrite(path, O_WRONLY | O_APPEND, Create::New);
    if (!fd.IsOpen()) {
        SetError(error, errno);
        return 0;
    }
    try {
        return Take(fd);
    } catch (...) {
        fd.Reset();
        ::unlink(path.c_str());
        SetError(error, ENOMEM);
        return 0;
    }
}

int FileNumbers::OpenForAppend(const std::string& path, int* error) noexcept
{
    UniqueFd fd = OpenToWrite(path, O_WRONLY | O_APPEND, Create::No);
    if (!fd.IsOpen()) {
        SetError(error, errno);
        return 0;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetError(error, EINVAL);
        return 0;
    }
    try {
        return Take(fd);
    } catch (...) {
        SetError(error, ENOMEM);
        return 0;
    }
}

bool FileNumbers::Write(int number, std::string_view bytes) noexcept
{
    return IsOpen(number) && WriteAll(fds_[static_cast<std::size_t>(number - 1)].Get(), bytes);
}

bool FileNumbers::Flush(int number) noexcept
{
    if (!IsOpen(number))
        return false;
    return ::fdatasync(fds_[static_cast<std::size_t>(number - 1)].Get()) == 0;
}

bool FileNumbers::Close(int number) noexcept
{
    if (!IsOpen(number))
        return false;
    const bool ok = fds_[static_cast<std::size_t>(number - 1)].Close();
    while (!fds_.empty() && !fds_.back().IsOpen())
        fds_.pop_back();
    return ok;
}

bool FileNumbers::IsOpen(int number) const noexcept
{
    return number >= 1 && static_cast<std::size_t>(number) <= fds_.size() &&
           fds_[static_cast<std::size_t>(number - 1)].IsOpen();
}

int FileNumbers::LowestFree() const noexcept
{
    for (std::size_t i = 0; i < fds_.size(); ++i)
        if (!fds_[i].IsOpen())
            return static_cast<int>(i) + 1;
    return static_cast<int>(fds_.size()) + 1;
}

int FileNumbers::OpenCount() const noexcept
{
    int count = 0;
    for (const UniqueFd& fd : fds_)
        if (fd.IsOpen())
            ++count;
    return count;
}

} // namespace vp::platform
