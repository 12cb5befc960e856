// A temporary folder for tests that read and write real files, removed with its content.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vp::test {

class ScratchFolder {
public:
    ScratchFolder()
    {
        // mkdtemp writes the unique ending over the six X in this very string, so it needs
        // writable data.
        std::string pattern = (std::filesystem::temp_directory_path() / "vp-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~ScratchFolder()
    {
        // With an error_code remove_all reports a failure there instead of throwing out of the
        // destructor.
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    // Stays empty if no folder could be made; the destructor then removes nothing.
    std::string path_;
};

inline std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteBytes(const std::string& path, const std::string& content)
{
    // The unnamed stream closes at the end of this statement, so the content can be read right
    // afterwards.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

} // namespace vp::test
