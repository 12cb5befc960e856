// The application folder, the clock, version numbers and other small things of the machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vp::platform {

// The folder of the running executable, without a trailing "/".
std::string ExecutableFolder();
// The running executable's own path (from /proc/self/exe); empty when it cannot be read.
std::string ExecutablePath();

// Seconds since 1970-01-01 00:00:00 UTC.
std::int64_t UtcNowSeconds();
// Milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t UtcNowMs();

int VersionMajor();
int VersionMinor();
int VersionRevision();
std::string VersionText(); // "6.0.16"

bool FileExists(const std::string& path);
std::int64_t FileLength(const std::string& path); // -1 when absent
std::string CurrentDirectory();

// Starts a program without waiting for it (it is not a child we reap by hand).
bool StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingDirectory);

// Gives memory the allocator holds free back to the system. Every engine loop asks once a
// second; the allocator is trimmed at most twice a second for the whole process, by whichever asks
// first.
void ReturnFreeMemory();

// Keeps buffers of up to a few MiB on the heap, where they are reused, instead of mapping
// fresh pages for every one: a relay allocates such buffers all the time.
void TuneAllocator();

// Raises the soft limit of open files to the hard limit; returns the new soft limit.
std::int64_t RaiseOpenFileLimit();
// The soft limit of open files; -1 when it cannot be read.
std::int64_t OpenFileLimit();

// The text of an errno value, as strerror gives it; unlike strerror, safe on every thread at once.
std::string ErrorText(int error);

} // namespace vp::platform
