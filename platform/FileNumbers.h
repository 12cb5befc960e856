// Small file numbers for files that stay open across events (the cache's body files).
// Numbers are handed out lowest-free-first from 1; the lowest free number is observable,
// which is what the main window's file watchdog shows as "busy". Several FileNumbers, each
// used on one thread with files of its own, may take their numbers from one table, so that a
// number names one open file in the whole program.
#pragma once

#include "platform/Files.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vp::platform {

// The numbers in use, under a lock of their own.
class FileNumberTable {
public:
    int Take(); // the lowest free number, taken now
    void Give(int number) noexcept;
    int LowestFree() const noexcept;

private:
    mutable std::mutex lock_;
    std::vector<bool> taken_; // taken_[n - 1] for number n; no free one at the end
};

class FileNumbers {
public:
    FileNumbers();  // with a table of its own
    ~FileNumbers(); // closes every file still open
    FileNumbers(const FileNumbers&) = delete;
    FileNumbers& operator=(const FileNumbers&) = delete;

    // Creates a new file (owner read/write only) and opens it for appending. Fails when
    // anything exists at the path already, a symbolic link included. Returns the file's
    // number, or 0 with the errno value in *error.
    int CreateForAppend(const std::string& path, int* error = nullptr) noexcept;
    // Opens an existing regular file for appending, never through a symbolic link.
    int OpenForAppend(const std::string& path, int* error = nullptr) noexcept;

    // Writes all of `bytes` (retrying short writes). False on any failure.
    bool Write(int number, std::string_view bytes) noexcept;
    // Pushes what was written to the disk (fdatasync).
    bool Flush(int number) noexcept;
    bool Close(int number) noexcept;

    bool IsOpen(int number) const noexcept; // a file of this FileNumbers
    // The number the next open would get (of any FileNumbers on the table): 1 when nothing is open.
    int LowestFree() const noexcept;
    int OpenCount() const noexcept; // of this FileNumbers

    // Takes the numbers from `table` from now on; false (and nothing changed) while a file is open.
    bool Share(std::shared_ptr<FileNumberTable> table) noexcept;
    const std::shared_ptr<FileNumberTable>& Table() const noexcept { return table_; }

private:
    int Take(UniqueFd& fd); // moves `fd` in only when it succeeds
    std::shared_ptr<FileNumberTable> table_;
    std::vector<UniqueFd> fds_; // fds_[n - 1] holds the descriptor of number n, none when not ours
};

} // namespace vp::platform
