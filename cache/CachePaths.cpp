#include "cache/CachePaths.h"

#include "platform/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace vp {

namespace fs = std::filesystem;

namespace {

bool NeedsEscape(unsigned char c)
{
    switch (c) {
    case '%':
    case '?':
    case ' ':
    case '&':
    case '/':
    case ':':
    case '\'':
    case '<':
    case '>':
    case '*':
    case '|':
        return true;
    default:
        return c < 0x20 || c == 0x7F;
    }
}

bool IsDotName(std::string_view name)
{
    return name == "." || name == "..";
}

void SetWhy(std::string* why, std::string text)
{
    if (why)
        *why = std::move(text);
}

// The markers that end the walk through the folder text at the "/" at `p`: a segment ending
// in "=", an escaped colon followed by "//", and a colon followed by "//" (an embedded URL).
bool MarkerAt(std::string_view folder, std::size_t p)
{
    if (p >= 1 && folder[p - 1] == '=')
        return true;
    if (p >= 3 && p + 1 < folder.size() && folder.substr(p - 3, 5) == "%3A//")
        return true;
    if (p >= 1 && p + 1 < folder.size() && folder[p - 1] == ':' && folder[p + 1] == '/')
        return true;
    return false;
}

} // namespace

std::string Cache_Name_Escape(std::string_view text)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (NeedsEscape(c)) {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

std::optional<CacheNames> Cache_Names_Derive(std::string_view Resource, std::string_view cacheRootPath,
                                             std::string* why)
{
    // Folders come from the text before the first "?"; the query, escaped, ends the file
    // name, so that URLs differing only in their query keep files of their own.
    const std::size_t queryAt = Resource.find('?');
    const std::string_view cut = Resource.substr(0, queryAt);
    const std::string query =
        queryAt == std::string_view::npos ? std::string() : Cache_Name_Escape(Resource.substr(queryAt));
    if (cut.empty()) {
        SetWhy(why, "the key names no host");
        return std::nullopt;
    }

    CacheNames names;
    const std::size_t lastSlash = cut.rfind('/');
    if (lastSlash == std::string_view::npos) {
        // "host" or "host:port" with no path at all: one folder, and a file name of its own.
        if (IsDotName(cut)) {
            SetWhy(why, "the key would lead outside the cache folder");
            return std::nullopt;
        }
        names.FolderText = std::string(cut);
        names.Folders.push_back(Cache_Name_Escape(cut));
        names.RW_Name = std::string(NoPathFile);
    } else {
        std::string_view folder = cut.substr(0, lastSlash + 1);
        std::string_view lastSegment;
        std::size_t pos = 0;
        while (pos < folder.size()) {
            const std::size_t p = folder.find('/', pos); // always found: the text ends in "/"
            if (MarkerAt(folder, p)) {
                // The walk ends here; the key's file name is then measured from the length
                // of the last folder made, as the folder text becomes that segment.
                folder = lastSegment;
                break;
            }
            const std::string_view segment = folder.substr(pos, p - pos);
            if (IsDotName(segment)) {
                SetWhy(why, "the key would lead outside the cache folder");
                return std::nullopt;
            }
            names.Folders.push_back(segment.empty() ? std::string(EmptySegmentFolder) : Cache_Name_Escape(segment));
            lastSegment = segment;
            pos = p + 1;
        }
        names.FolderText = std::string(folder);
        std::string_view roName = cut.substr(folder.size());
        if (!roName.empty() && roName.front() == '/')
            roName.remove_prefix(1);
        names.RO_Name = std::string(roName);
        if (roName.empty())
            names.RW_Name = std::string(TrailingSlashFile);
        else
            names.RW_Name = Cache_Name_Escape(roName);
    }

    names.RW_Name += query;
    if (IsDotName(names.RW_Name) || names.RW_Name.find('\\') != std::string::npos) {
        SetWhy(why, "the key would lead outside the cache folder");
        return std::nullopt;
    }

    names.RW_Path = std::string(cacheRootPath);
    if (names.RW_Path.empty() || names.RW_Path.back() != '/')
        names.RW_Path += '/';
    for (const std::string& name : names.Folders) {
        names.RW_Path += name;
        names.RW_Path += '/';
    }
    names.Dir_Level = static_cast<std::int16_t>(1 + names.Folders.size());
    return names;
}

bool Cache_Path_Inside(std::string_view path, std::string_view cacheRootPath)
{
    if (cacheRootPath.empty() || cacheRootPath.back() != '/' || path.size() <= cacheRootPath.size() ||
        path.substr(0, cacheRootPath.size()) != cacheRootPath)
        return false;
    std::string_view rest = path.substr(cacheRootPath.size());
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (name.empty() || IsDotName(name))
            return false;
        if (slash == std::string_view::npos)
            return true;
        rest.remove_prefix(slash + 1);
        if (rest.empty())
            return true; // a folder path ending in "/"
    }
}

bool CreateLocal_Path(const CacheNames& names, std::string_view cacheRootPath,
                      const std::function<bool(const std::string&)>& mayRemove, std::vector<std::string>* removed,
                      std::string* why)
{
    std::error_code ec;
    std::string folder(cacheRootPath);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) {
            SetWhy(why, "cannot create " + folder + ": " + ec.message());
            return false;
        }
    }
    for (const std::string& name : names.Folders) {
        folder += '/';
        folder += name;
        const fs::file_status status = fs::symlink_status(folder, ec);
        if (status.type() == fs::file_type::directory)
            continue;
        if (status.type() == fs::file_type::regular) {
            if (!mayRemove || !mayRemove(folder)) {
                SetWhy(why, "a file that is still needed stands where the folder " + folder + " must be");
                return false;
            }
            if (!fs::remove(folder, ec) || ec) {
                SetWhy(why, "cannot remove the file " + folder + ": " + ec.message());
                return false;
            }
            if (removed)
                removed->push_back(folder);
        } else if (status.type() != fs::file_type::not_found) {
            SetWhy(why, "something other than a folder stands at " + folder);
            return false;
        }
        if (!fs::create_directory(folder, ec) || ec) {
            SetWhy(why, "cannot create the folder " + folder + ": " + (ec ? ec.message() : "it appeared meanwhile"));
            return false;
        }
    }
    return true;
}

bool Cache_Regular_File(const std::string& path, std::string_view cacheRootPath)
{
    if (!Cache_Path_Inside(path, cacheRootPath) || path.back() == '/')
        return false;
    std::error_code ec;
    // Every folder between the root and the file must be a real folder, not a link.
    for (std::size_t slash = path.find('/', cacheRootPath.size()); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (fs::symlink_status(path.substr(0, slash), ec).type() != fs::file_type::directory)
            return false;
    }
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

int Cache_File_Open(const std::string& path, std::string_view cacheRootPath)
{
    if (!Cache_Path_Inside(path, cacheRootPath) || path.back() == '/') {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK: a FIFO put in the cache's place must not stop the proxy in open(); the
    // reader then refuses anything but a regular file.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    const std::string root(cacheRootPath);
    const platform::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.IsOpen())
        return -1;
    // openat2 (Linux 5.6): every name after the root is resolved without following a link
    // and without leaving the root, all in the one call.
    open_how how{};
    how.flags = flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dir.Get(), path.c_str() + root.size(), &how, sizeof how));
    int error = fd < 0 ? errno : 0;
    if (fd < 0 && (error == ENOSYS || error == EPERM)) { // an older kernel, or a filter refusing the call
        std::error_code ec;
        if (Cache_Regular_File(path, cacheRootPath)) {
            fd = ::open(path.c_str(), flags);
            error = fd < 0 ? errno : 0;
        } else {
            error = fs::symlink_status(path, ec).type() == fs::file_type::not_found ? ENOENT : ELOOP;
        }
    }
    errno = error;
    return fd;
}

bool Cache_File_Remove(const std::string& path, std::string_view cacheRootPath)
{
    if (!Cache_Regular_File(path, cacheRootPath))
        return false;
    std::error_code ec;
    return fs::remove(path, ec) && !ec;
}

} // namespace vp
