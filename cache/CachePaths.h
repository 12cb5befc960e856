// Where the body of a cached resource lives: the folder tree below the cache root that
// follows the host and path of its key, and the escaped file name.
//
// Names are one-to-one: distinct keys never get the same folder and file name, except keys
// that differ only after their first "?" (the query is not part of the names; the cache
// index refuses the second such key while the first is stored). Every name the derivation
// gives stays inside the cache root.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vp {

// Names that escaping can never produce (a "%" not followed by two upper-case hex digits).
inline constexpr std::string_view EmptySegmentFolder = "%Root";     // for "//" in a path
inline constexpr std::string_view TrailingSlashFile = "%index.htm"; // for a key ending in "/"
inline constexpr std::string_view NoPathFile = "%nopath.htm";       // for a key without any "/"

// Keys and full paths longer than this are not stored.
inline constexpr std::size_t MaxCachePathLength = 255;

struct CacheNames {
    std::string FolderText;           // the part of the key naming folders, "/"-separated, unescaped
    std::vector<std::string> Folders; // the folder names below the root, escaped, in order
    std::string RW_Path;              // root + folders, ending in "/"
    std::int16_t Dir_Level = 1;       // 1 for the root plus 1 per folder
    std::string RO_Name;              // the file-name part of the key before escaping
    std::string RW_Name;              // the file name
    std::string FullPath() const { return RW_Path + RW_Name; }
};

// A key's name text escaped for a file or folder name: "%" first, then ? space & / : ' < > * |
// and every control byte, each as "%" and two upper-case hex digits.
std::string Cache_Name_Escape(std::string_view text);

// Derives the names for `Resource` below `cacheRootPath` (which ends in "/"). Pure: looks at
// the text only. nullopt, with the reason in *why, when the key would lead outside the root
// ("." or ".." as a folder or file name, a "\" in the file name) or names nothing.
std::optional<CacheNames> Cache_Names_Derive(std::string_view Resource, std::string_view cacheRootPath,
                                             std::string* why = nullptr);

// True when `path` lies inside `cacheRootPath`: it begins with the root and none of the
// names after it is empty, "." or "..".
bool Cache_Path_Inside(std::string_view path, std::string_view cacheRootPath);

// Creates the root (when missing) and the folders of `names`. A regular file standing where
// a folder must be is removed when mayRemove(path) agrees, and its path added to *removed;
// anything else there (a symbolic link, a device, a file mayRemove keeps) makes it fail.
// Symbolic links below the root are never followed.
bool CreateLocal_Path(const CacheNames& names, std::string_view cacheRootPath,
                      const std::function<bool(const std::string&)>& mayRemove, std::vector<std::string>* removed,
                      std::string* why = nullptr);

// True when `path` is a regular file inside the cache root reached through real folders only.
bool Cache_Regular_File(const std::string& path, std::string_view cacheRootPath);

// Opens `path` for reading when it lies inside the cache root and is reached through real
// folders only, itself no link, in one step that no link swapped in meanwhile can divert:
// the descriptor (close-on-exec, non-blocking), or -1 with errno set, ENOENT when the file
// or a folder on the way does not exist. Whether it is a regular file the caller checks on
// the descriptor.
int Cache_File_Open(const std::string& path, std::string_view cacheRootPath);

// Removes `path` when it is a regular file inside the cache root (never a link, never a folder).
// True when such a file was removed.
bool Cache_File_Remove(const std::string& path, std::string_view cacheRootPath);

} // namespace vp
