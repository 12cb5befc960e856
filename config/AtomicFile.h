// Replacing a whole file so that a crash never leaves it half written: the new content goes
// to "<file>.tmp" in the same folder, is flushed to the disk, and is renamed over the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vp {

// Writes `content` as the new content of `path`. The permission bits are `mode` when given;
// otherwise those of the file it replaces, or 0666 less the umask for a new file.
// Returns false and leaves the old file untouched on failure; `error` then says why.
bool ReplaceFileAtomically(const std::string& path, std::string_view content, std::optional<mode_t> mode,
                           std::string* error = nullptr);

// The whole content of a file. nullopt when it cannot be read; `missing` tells whether
// that is because there is no such file, and `error` says why otherwise.
std::optional<std::string> ReadWholeFile(const std::string& path, bool* missing = nullptr,
                                         std::string* error = nullptr);

} // namespace vp
