// The file-system side of the application folder: making it, copying delivered files into
// it, taking its lock, and keeping what is in it readable by its owner only.
#pragma once

#include "platform/Files.h"

#include <string>
#include <sys/types.h>

namespace vp::platform {

bool FolderExists(const std::string& path);
// True when something (a file, a folder, a link) stands at `path`.
bool PathExists(const std::string& path);

// Makes `path` and the folders above it that are missing, each created one with `mode`.
// Returns false with `error` set when a part cannot be made or is not a folder.
bool MakeFolders(const std::string& path, mode_t mode, std::string* error);

// Copies `source` to `destination` when nothing stands there yet, the copy with `mode`.
bool CopyFileIfMissing(const std::string& source, const std::string& destination, mode_t mode, std::string* error);

// Takes group and other permissions away: from `path` itself when it is a file or a
// folder, and, with `below`, from every file and folder under it (links are not followed,
// except that `path` itself may be one). Returns how many entries were changed.
int TightenToOwner(const std::string& path, bool below = false);

// The folder where a user's programs keep their data: $XDG_DATA_HOME when it is an absolute
// path, otherwise ~/.local/share. Empty when there is no home folder.
std::string DataHomeFolder();

// An exclusive lock on a file (flock), held until the object goes or the process ends; the
// file holds the PID of the holder. One running copy per application folder takes it.
class FolderLock {
public:
    FolderLock() = default;

    enum class Result { Taken, Held, Failed };
    // Opens or creates `path` (0600) and takes the lock without waiting. Held: another
    // process has it, `holder` is its PID (0 when it has not written it yet). Failed: the
    // file cannot be opened or locked, `error` says why.
    Result Take(const std::string& path, long* holder, std::string* error);
    bool Holds() const { return fd_.IsOpen(); }
    void Release();

private:
    UniqueFd fd_;
};

} // namespace vp::platform
