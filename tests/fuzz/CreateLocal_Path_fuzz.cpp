// The cache name derivation and CreateLocal_Path in a temporary cache root.
//
// The input holds two keys, one per line. The first key's body file is made; a symbolic link
// to a folder outside the root may be planted where the second key needs a folder; then the
// second key's folders are made, where a file in the way may or may not be removed.
//
// Checked: derived names are well-formed and inside the root, file names unescape to the key's
// text; nothing is ever created, removed or written outside the root (the folder beside it stays
// empty, links are not followed); only a regular file inside the root is ever offered for removal.
#include "FuzzSupport.h"
#include "cache/CachePaths.h"

#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vp::CacheNames;
using vp::fuzz::Printable;
using vp::fuzz::Random;

std::string Unescape(std::string_view name)
{
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size()) {
            const auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
            out += static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

bool IsDotName(std::string_view name)
{
    return name == "." || name == "..";
}

void CheckNames(const CacheNames& names, const std::string& root, std::string_view key)
{
    const std::string where = " for key " + Printable(key);
    VP_FUZZ_CHECK(vp::Cache_Path_Inside(names.FullPath(), root),
                  "outside the root: " + Printable(names.FullPath()) + where);
    std::string path = root;
    for (const std::string& folder : names.Folders) {
        VP_FUZZ_CHECK(!folder.empty() && !IsDotName(folder) && folder.find('/') == std::string::npos &&
                          folder.find('\0') == std::string::npos,
                      "a folder name that leaves its folder: " + Printable(folder) + where);
        path += folder + "/";
    }
    VP_FUZZ_CHECK(names.RW_Path == path, "RW_Path is not the root and the folders" + where);
    VP_FUZZ_CHECK(names.Dir_Level == static_cast<std::int16_t>(1 + names.Folders.size()), "Dir_Level" + where);
    VP_FUZZ_CHECK(!names.RW_Name.empty() && !IsDotName(names.RW_Name) && names.RW_Name.find('/') == std::string::npos &&
                      names.RW_Name.find('\\') == std::string::npos && names.RW_Name.find('\0') == std::string::npos,
                  "a file name that leaves its folder: " + Printable(names.RW_Name) + where);
    // The file name is the escaped last segment (or a marker name) followed by the escaped query.
    const std::size_t queryAt = key.find('?');
    const std::string query = queryAt == std::string_view::npos ? std::string() : std::string(key.substr(queryAt));
    const std::string escapedQuery = vp::Cache_Name_Escape(query);
    VP_FUZZ_CHECK(
        names.RW_Name.size() >= escapedQuery.size() &&
            names.RW_Name.compare(names.RW_Name.size() - escapedQuery.size(), std::string::npos, escapedQuery) == 0,
        "the file name does not end in the escaped query: " + Printable(names.RW_Name) + where);
    const std::string base = names.RW_Name.substr(0, names.RW_Name.size() - escapedQuery.size());
    if (base != vp::TrailingSlashFile && base != vp::NoPathFile)
        VP_FUZZ_CHECK(Unescape(base) == names.RO_Name,
                      "the file name does not unescape to the key's text: " + Printable(names.RW_Name) + where);
    for (std::size_t i = 0; i < names.Folders.size(); ++i)
        if (names.Folders[i] != vp::EmptySegmentFolder)
            VP_FUZZ_CHECK(vp::Cache_Name_Escape(Unescape(names.Folders[i])) == names.Folders[i],
                          "a folder name that is not an escaped text" + where);
}

// Everything below `base`: the root's tree, and the folder beside it, which must stay empty.
void CheckOutsideUntouched(const fs::path& base, const fs::path& outside)
{
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        VP_FUZZ_CHECK(name == "Cache" || name == "outside", "something appeared beside the root: " + name);
    }
    VP_FUZZ_CHECK(fs::is_directory(outside, ec) && fs::is_empty(outside, ec),
                  "the folder outside the root was written into");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = vp::fuzz::AsText(data, size);
    Random random(input);
    // Keys longer than a cache path can be are never stored; a little beyond that is enough.
    constexpr std::size_t longestKey = 2 * vp::MaxCachePathLength;
    const std::size_t newline = input.find('\n');
    const std::string_view keyA = input.substr(0, std::min(newline, longestKey));
    const std::string_view keyB =
        newline == std::string_view::npos ? keyA : input.substr(newline + 1).substr(0, longestKey);

    static const fs::path base = vp::fuzz::TempFolder() / "run";
    const fs::path outside = base / "outside";
    const std::string root = (base / "Cache").string() + "/";
    std::error_code ec;
    fs::remove_all(base, ec);
    fs::create_directories(outside, ec);
    if (random.Below(2) == 0)
        fs::create_directory(base / "Cache", ec);

    const auto mayRemoveNever = [](const std::string&) { return false; };
    std::set<std::string> files; // regular files we made inside the root

    std::string why;
    const std::optional<CacheNames> a = vp::Cache_Names_Derive(keyA, root, &why);
    if (a) {
        CheckNames(*a, root, keyA);
        if (vp::CreateLocal_Path(*a, root, mayRemoveNever, nullptr, &why)) {
            const std::string file = a->FullPath();
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::close(fd);
                files.insert(file);
                VP_FUZZ_CHECK(vp::Cache_Regular_File(file, root), "a body file made inside is not seen as one");
            }
        }
    }
    CheckOutsideUntouched(base, outside);

    const std::optional<CacheNames> b = vp::Cache_Names_Derive(keyB, root, &why);
    if (!b)
        return 0;
    CheckNames(*b, root, keyB);
    // A link to the outside folder where the second key wants one of its folders.
    if (!b->Folders.empty() && random.Below(2) == 0) {
        std::string at = root;
        const std::size_t depth = random.Below(b->Folders.size());
        for (std::size_t i = 0; i < depth; ++i)
            at += b->Folders[i] + "/";
        at += b->Folders[depth];
        fs::create_symlink(outside, at, ec); // fails harmlessly when something is there or the parent is missing
    }
    const bool agree = random.Below(2) == 0;
    std::vector<std::string> removed;
    const auto mayRemove = [&](const std::string& path) {
        std::error_code e;
        VP_FUZZ_CHECK(vp::Cache_Path_Inside(path, root), "offered for removal outside the root: " + Printable(path));
        VP_FUZZ_CHECK(fs::symlink_status(path, e).type() == fs::file_type::regular,
                      "offered for removal, not a regular file: " + Printable(path));
        return agree;
    };
    const bool made = vp::CreateLocal_Path(*b, root, mayRemove, &removed, &why);
    for (const std::string& path : removed) {
        VP_FUZZ_CHECK(agree, "a file was removed without consent");
        VP_FUZZ_CHECK(files.count(path) == 1, "removed something that was not our file: " + Printable(path));
    }
    CheckOutsideUntouched(base, outside);
    if (made) {
        // Every folder of the key is now a real folder, reached without links.
        std::string at = root;
        for (const std::string& folder : b->Folders) {
            at += folder;
            VP_FUZZ_CHECK(fs::symlink_status(at, ec).type() == fs::file_type::directory,
                          "CreateLocal_Path succeeded but " + Printable(at) + " is no folder");
            at += "/";
        }
        const std::string file = b->FullPath();
        VP_FUZZ_CHECK(!vp::Cache_File_Remove(file, root) || files.count(file) == 1,
                      "removed a file nobody made: " + Printable(file));
    }
    CheckOutsideUntouched(base, outside);
    return 0;
}
