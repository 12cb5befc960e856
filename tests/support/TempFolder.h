// The temporary folder of every test that writes files: a private folder (mode 0700) below
// the system's temporary folder, removed with everything in it when the object goes. Header
// only, so that the fuzz targets, which link no test library, use it too.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace vp::test {

class TempFolder {
public:
    TempFolder()
    {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        Make(ec ? std::filesystem::path("/tmp") : base);
    }
    // Below `base` instead (such as a memory file system).
    explicit TempFolder(const std::filesystem::path& base) { Make(base); }
    ~TempFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // False when no folder could be made; Path() is then empty.
    bool Ok() const { return !path_.empty(); }
    const std::string& Path() const { return path_; } // without a "/" at the end
    std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    void Make(const std::filesystem::path& base)
    {
        std::string pattern = (base / "vp-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }

    std::string path_;
};

// The whole file, or "" when it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes `content` as the whole file, replacing what was there.
inline void WriteFile(const std::string& path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

} // namespace vp::test
