// Helpers shared by the fuzz targets: a check that stops the run with a message, a small
// random generator seeded from the input (so every input is replayed exactly), the places
// that cut an input into pieces, and a private temporary folder removed when the process ends.
#pragma once

#include "tests/support/TempFolder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#define VP_FUZZ_CHECK(condition, message)                                                                              \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", __FILE__, __LINE__, #condition,                    \
                         std::string(message).c_str());                                                                \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

namespace vp::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// The bytes with control characters shown as \xNN, for check messages.
inline std::string Printable(std::string_view text, std::size_t limit = 400)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (text.size() > limit)
        out += "...";
    return out;
}

// splitmix64, seeded with the FNV-1a hash of the input.
class Random {
public:
    explicit Random(std::string_view input)
    {
        std::uint64_t h = 14695981039346656037ull;
        for (char c : input) {
            h ^= static_cast<unsigned char>(c);
            h *= 1099511628211ull;
        }
        state_ = h;
    }

    std::uint64_t Next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // A number from 0 to bound - 1 (0 when bound is 0).
    std::size_t Below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(Next() % bound); }

private:
    std::uint64_t state_;
};

// Offsets that cut a text of `size` bytes into pieces: after every byte.
inline std::vector<std::size_t> EveryByte(std::size_t size)
{
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < size; ++i)
        cuts.push_back(i);
    return cuts;
}

// The same for random pieces of 1 to size / `parts` bytes.
inline std::vector<std::size_t> RandomCuts(std::size_t size, Random& random, std::size_t parts)
{
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; size > 1;) {
        at += 1 + random.Below(std::max<std::size_t>(size / parts, 1));
        if (at >= size)
            break;
        cuts.push_back(at);
    }
    return cuts;
}

// A folder of this process only, made on first use and removed with everything in it at exit.
inline const std::filesystem::path& TempFolder()
{
    static const test::TempFolder folder;
    static const std::filesystem::path path = folder.Path();
    if (!folder.Ok()) {
        std::fputs("cannot make a temporary folder\n", stderr);
        std::abort();
    }
    return path;
}

// Writes the bytes to the file, replacing it; aborts when that fails (the machine, not the code under test).
inline void WriteFile(const std::filesystem::path& path, std::string_view bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    VP_FUZZ_CHECK(f != nullptr, "cannot write " + path.string());
    if (!bytes.empty())
        VP_FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), "short write");
    std::fclose(f);
}

} // namespace vp::fuzz
