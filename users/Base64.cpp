/*
 * Turns bytes into Base64 text and back, three bytes to four characters. Encoding computes its
 * characters by arithmetic, while decoding looks them up in a table built at compile time.
 * Base64Decode runs Base64Decodable first, and that check is what keeps its table lookups in
 * bounds.
 */
#include "users/Base64.h"

#include <array>
#include <cstdint>

namespace vp {

namespace {

// Both marks lie above the sextets 0 to 63, so one test for >= Padding catches "=" and foreign
// characters alike.
constexpr std::uint8_t Padding = 64;
constexpr std::uint8_t Foreign = 255;
constexpr std::size_t TableSize = 234; // character codes 0 to 233; codes above it have no entry

constexpr std::array<std::uint8_t, TableSize> MakeDecodingTable()
{
    std::array<std::uint8_t, TableSize> table{};
    for (auto& v : table)
        v = Foreign;
    for (int i = 0; i < 26; ++i) {
        table[static_cast<std::size_t>('A' + i)] = static_cast<std::uint8_t>(i);
        table[static_cast<std::size_t>('a' + i)] = static_cast<std::uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        table[static_cast<std::size_t>('0' + i)] = static_cast<std::uint8_t>(52 + i);
    table['+'] = 62;
    table['/'] = 63;
    table['='] = Padding;
    return table;
}

constexpr std::array<std::uint8_t, TableSize> DecodingTable = MakeDecodingTable();

// char may be signed; without this cast a code above 127 would turn negative and spoil both the
// shifts and the table index.
std::uint8_t Code(char c)
{
    return static_cast<std::uint8_t>(c);
}

} // namespace

char Base64Char(int value)
{
    // The mask lets the encoder pass a shifted group without first cutting off the higher bits.
    const int v = value & 63;
    if (v < 26)
        return static_cast<char>(65 + v);
    // The offsets continue the alphabet: 26 + 71 is 97, "a", and below 52 - 4 is 48, "0".
    if (v < 52)
        return static_cast<char>(71 + v);
    if (v < 62)
        return static_cast<char>(v - 4);
    return v == 62 ? '+' : '/';
}

std::string Base64Encode(std::string_view text)
{
    std::string out;
    out.reserve((text.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= text.size(); i += 3) {
        // "abc" gives 0x616263, which splits into the sextets 24, 22, 9 and 35: "YWJj".
        const std::uint32_t n = std::uint32_t{Code(text[i])} << 16 | std::uint32_t{Code(text[i + 1])} << 8 |
                                std::uint32_t{Code(text[i + 2])};
        out += Base64Char(static_cast<int>(n >> 18));
        out += Base64Char(static_cast<int>(n >> 12));
        out += Base64Char(static_cast<int>(n >> 6));
        out += Base64Char(static_cast<int>(n));
    }
    // The last, short group: its filling bits are zero, whatever came before.
    const std::size_t rest = text.size() - i;
    // One byte fills two characters: "a" gives 24 and 16, so "YQ==".
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{Code(text[i])} << 16;
        out += Base64Char(static_cast<int>(n >> 18));
        out += Base64Char(static_cast<int>(n >> 12));
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = std::uint32_t{Code(text[i])} << 16 | std::uint32_t{Code(text[i + 1])} << 8;
        out += Base64Char(static_cast<int>(n >> 18));
        out += Base64Char(static_cast<int>(n >> 12));
        out += Base64Char(static_cast<int>(n >> 6));
        out += '=';
    }
    return out;
}

bool Base64Decodable(std::string_view text)
{
    // An empty text passes, so an empty result of Base64Decode can mean either empty input or a
    // refused text.
    if (text.size() % 4 != 0)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // This test must come before the lookup below, which would otherwise read past the table.
        if (Code(text[i]) >= TableSize)
            return false;
        if (i % 4 == 0 && DecodingTable[Code(text[i])] >= Padding)
            return false;
    }
    return true;
}

std::string Base64Decode(std::string_view text)
{
    if (!Base64Decodable(text))
        return std::string();
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const unsigned s0 = DecodingTable[Code(text[i])];
        const unsigned s1 = DecodingTable[Code(text[i + 1])];
        const unsigned s2 = DecodingTable[Code(text[i + 2])];
        const unsigned s3 = DecodingTable[Code(text[i + 3])];
        // For "YQ==", s0 = 24 and s1 = 16 give 96 | 1 = 97, "a"; the padding in s2 then ends the
        // group after one byte.
        const auto b0 = static_cast<char>(((s0 << 2) | ((s1 >> 4) & 3)) & 0xFF);
        const auto b1 = static_cast<char>((((s1 & 15) << 4) | ((s2 >> 2) & 15)) & 0xFF);
        const auto b2 = static_cast<char>((((s2 & 3) << 6) | s3) & 0xFF);
        out += b0;
        if (s2 == Padding)
            continue;
        out += b1;
        if (s3 == Padding)
            continue;
        out += b2;
    }
    return out;
}

} // namespace vp
