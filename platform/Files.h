// Files as this program keeps them: a descriptor that closes itself, writing all of a buffer,
// opening so that nothing leaks into a started program and no planted link is followed, and
// replacing a whole file so that a crash never leaves it half written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vp::platform {

inline constexpr mode_t OwnerOnlyFile = 0600;
inline constexpr mode_t OwnerOnlyFolder = 0700;

// One open file descriptor, owned by one object and closed when the object goes. Closing
// here never changes errno, so an error path may still read it after the descriptor went.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const noexcept { return fd_; }
    bool IsOpen() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over without closing it; -1 when none is held.
    int Release() noexcept;
    // Closes the one held (result ignored) and holds `fd` instead.
    void Reset(int fd = -1) noexcept;
    // Closes now. False, with errno set, when close() reports a failure (a write the kernel
    // could not finish); the descriptor is gone all the same and is never closed twice.
    bool Close() noexcept;

private:
    int fd_ = -1;
};

// Writes all of `bytes` to `fd`: a write cut short (a signal, a full pipe or socket) goes on
// where it stopped, and one interrupted before any byte (EINTR) is tried again. False on any
// other failure, errno then says which; on a non-blocking descriptor that is full that is
// EAGAIN, after what fitted was written.
bool WriteAll(int fd, std::string_view bytes) noexcept;

// Reads `fd` to its end, appending to `out`; EINTR is tried again. False, errno set, when a
// read fails (what came before it is in `out`).
bool ReadAll(int fd, std::string& out);

enum class Links { Follow, Refuse };

// Opens a file for reading, close-on-exec; with Links::Refuse a symbolic link at `path` fails
// (ELOOP). Not open, errno set, on failure.
UniqueFd OpenToRead(const std::string& path, Links links = Links::Follow) noexcept;

enum class Create {
    No,        // the file must exist
    IfMissing, // made when missing, used as it is otherwise
    New,       // made; fails (EEXIST) when anything stands at the path, a dangling link included
    Empty,     // made when missing, emptied otherwise
};

// Opens a file for writing: `access` is O_WRONLY or O_RDWR, with O_APPEND or O_NONBLOCK as
// wanted. Never through a symbolic link (ELOOP) and close-on-exec; a file it makes gets `mode`
// less the umask, owner-only unless asked otherwise. Not open, errno set, on failure.
UniqueFd OpenToWrite(const std::string& path, int access, Create create, mode_t mode = OwnerOnlyFile) noexcept;

// Writes `content` as the new content of `path`, with permission bits exactly `mode`: it goes
// to "<path>.tmp" beside it (made owner-only, a stale one of an earlier crash overwritten, never
// through a link), is flushed to the disk and renamed over `path`, and the folder is flushed so
// that the rename lasts too. Readers see the old content or the new one, whole. Returns false
// and leaves the old file untouched on failure; `error` then says why.
bool ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode = OwnerOnlyFile,
                           std::string* error = nullptr);

// The whole content of a file. nullopt when it cannot be read; `missing` tells whether that
// is because there is no such file, and `error` says why otherwise.
std::optional<std::string> ReadWholeFile(const std::string& path, bool* missing = nullptr,
                                         std::string* error = nullptr);

} // namespace vp::platform
