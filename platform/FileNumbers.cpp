/*
 * Keeps append-only files open under small numbers instead of descriptors. An open gets its
 * descriptor first, then a number from the table, and the descriptor is stored at that number less
 * one; Close undoes both. The table has a lock because several owners may share it, while each
 * owner's list of descriptors has none and belongs to one thread. Failures come back as 0 or
 * false, since the public operations let no exception out.
 */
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

int FileNumberTable::Take()
{
    const std::lock_guard<std::mutex> lock(lock_);
    // With 1 and 3 in use the gap at index 1 gives 2; without a gap the vector grows by one.
    for (std::size_t i = 0; i < taken_.size(); ++i) {
        if (!taken_[i]) {
            taken_[i] = true;
            return static_cast<int>(i) + 1;
        }
    }
    taken_.push_back(true);
    return static_cast<int>(taken_.size());
}

void FileNumberTable::Give(int number) noexcept
{
    const std::lock_guard<std::mutex> lock(lock_);
    if (number < 1 || static_cast<std::size_t>(number) > taken_.size())
        return;
    taken_[static_cast<std::size_t>(number - 1)] = false;
    // Keeps the last entry a taken one: of 1 to 3, giving back 2 leaves three entries, and giving
    // back 3 then leaves one.
    while (!taken_.empty() && !taken_.back())
        taken_.pop_back();
}

int FileNumberTable::LowestFree() const noexcept
{
    const std::lock_guard<std::mutex> lock(lock_);
    for (std::size_t i = 0; i < taken_.size(); ++i)
        if (!taken_[i])
            return static_cast<int>(i) + 1;
    return static_cast<int>(taken_.size()) + 1;
}

FileNumbers::FileNumbers() : table_(std::make_shared<FileNumberTable>()) {}

FileNumbers::~FileNumbers()
{
    // A shared table can outlive this object, so its numbers must go back here; the descriptors
    // close when fds_ is destroyed.
    for (std::size_t i = 0; i < fds_.size(); ++i)
        if (fds_[i].IsOpen())
            table_->Give(static_cast<int>(i) + 1);
}

bool FileNumbers::Share(std::shared_ptr<FileNumberTable> table) noexcept
{
    // Numbers of open files belong to the present table and could clash with those in the new one.
    if (!table || OpenCount() > 0)
        return false;
    table_ = std::move(table);
    fds_.clear();
    return true;
}

int FileNumbers::Take(UniqueFd& fd)
{
    const int number = table_->Take();
    try {
        // Other owners may hold the lower numbers: getting 5 with an empty list makes five slots,
        // the first four holding no descriptor.
        if (fds_.size() < static_cast<std::size_t>(number))
            fds_.resize(static_cast<std::size_t>(number));
    } catch (...) {
        table_->Give(number);
        throw; // leaves `fd` as it was
    }
    fds_[static_cast<std::size_t>(number - 1)] = std::move(fd);
    return number;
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
        // Create::New guarantees that this call made the file, so removing it destroys nobody
        // else's data.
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
    // Checked on the open descriptor, not the path, so the answer is about the very file that will
    // be written.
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
    // The number goes back even when closing reported a failure, because the descriptor is gone
    // either way.
    table_->Give(number);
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
    return table_->LowestFree();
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
