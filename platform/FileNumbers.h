// Small file numbers for files that stay open across events (the cache's body files).
// Numbers are handed out lowest-free-first from 1; the lowest free number is observable,
// which is what the main window's file watchdog shows as "busy".
#pragma once

#include "platform/Files.h"

#include <string>
#include <string_view>
#include <vector>

namespace vp::platform {

class FileNumbers {
public:
    FileNumbers() = default;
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

    bool IsOpen(int number) const noexcept;
    // The number the next open would get: 1 when nothing is open.
    int LowestFree() const noexcept;
    int OpenCount() const noexcept;

private:
    int Take(UniqueFd& fd);     // moves `fd` in only when it succeeds
    std::vector<UniqueFd> fds_; // fds_[n - 1] holds the descriptor of number n, none when free
};

} // namespace vp::platform
