#include "users/Scramble.h"

namespace vp {

const char* BuiltInUserFileKey()
{
    return "VeskProxyUserRecord"; // sum 1977: k0 = 185, k1 = 7, k2 = 0
}

std::array<std::uint8_t, 3> ScrambleKeyBytes(std::string_view keyText)
{
    std::uint32_t sum = 0; // wraps as the 32-bit sum would; only its low bytes are used
    for (char c : keyText)
        sum += static_cast<std::uint8_t>(c);
    return {static_cast<std::uint8_t>(sum & 0xFF), static_cast<std::uint8_t>((sum >> 8) & 0xFF),
            static_cast<std::uint8_t>((sum >> 16) & 0xFF)};
}

std::string ScrambleText(std::string_view text, std::string_view keyText)
{
    const std::array<std::uint8_t, 3> k = ScrambleKeyBytes(keyText);
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(static_cast<std::uint8_t>(out[i]) ^ k[i % 3]);
    return out;
}

} // namespace vp
