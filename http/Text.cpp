/*
 * Text helpers for header parsing: case folding and caseless comparison, trimming, list splitting,
 * the token test and lenient number reading. Letters are folded in ASCII only, independent of the
 * locale, so other bytes pass unchanged. The caseless functions build on AsciiUpper, and
 * ListElements on TrimBlanks. The trimming functions and ListElements return views into the
 * caller's text, which must outlive them.
 */
#include "http/Text.h"

#include <cmath>
#include <limits>

namespace vp {

char AsciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperCase(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = AsciiUpper(c);
    return out;
}

std::string LowerCase(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Empty elements are dropped: "a, ,b" gives "a" and "b", and an empty value gives an empty list.
// Commas inside quoted strings split too.
std::vector<std::string_view> ListElements(std::string_view value)
{
    std::vector<std::string_view> elements;
    while (true) {
        const std::size_t comma = value.find(',');
        const std::string_view element = TrimBlanks(value.substr(0, comma));
        if (!element.empty())
            elements.push_back(element);
        if (comma == std::string_view::npos)
            return elements;
        value.remove_prefix(comma + 1);
    }
}

bool IEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
            return false;
    return true;
}

bool IStartsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && IEquals(text.substr(0, prefix.size()), prefix);
}

// Returns the offset of the first match at or after pos, or npos. An empty needle matches at pos
// itself as long as pos is not past the end.
std::size_t IFind(std::string_view haystack, std::string_view needle, std::size_t pos)
{
    if (needle.empty())
        return pos <= haystack.size() ? pos : std::string_view::npos;
    // Ruled out early, as no position could hold the needle. The loop condition then keeps each
    // substr the full length of the needle.
    if (haystack.size() < needle.size())
        return std::string_view::npos;
    const char first = AsciiUpper(needle[0]);
    for (std::size_t i = pos; i + needle.size() <= haystack.size(); ++i) {
        // Comparing one character first spares the full comparison at most positions that cannot
        // match.
        if (AsciiUpper(haystack[i]) != first)
            continue;
        if (IEquals(haystack.substr(i, needle.size()), needle))
            return i;
    }
    return std::string_view::npos;
}

// Blanks, colons, control characters and bytes beyond ASCII all fail, as does empty text.
bool IsToken(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

// Strips spaces only; tabs stay, unlike in TrimBlanks.
std::string_view TrimSpaces(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::int32_t ClampToInt32(std::int64_t n)
{
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(n < lo ? lo : (n > hi ? hi : n));
}

// Reads an optional sign, digits and a fraction, and ignores what follows: "12abc" gives 12, "abc"
// gives 0. Halves round to the even neighbour, so "2.5" gives 2, "3.5" gives 4 and "2.51" gives 3.
std::int32_t LeadingNumber(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // Integer part, saturating well beyond the 32-bit range so clamping stays exact.
    constexpr std::int64_t saturate = std::int64_t{1} << 40;
    std::int64_t whole = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        digits = true;
        // Once past the limit, further digits are consumed but not added, so whole cannot overflow
        // and still clamps to the 32-bit bound.
        if (whole < saturate)
            whole = whole * 10 + (text[i] - '0');
        ++i;
    }
    // Fraction: only what decides the rounding matters (above, below or exactly one half).
    int firstFraction = -1;
    bool restNonZero = false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            digits = true;
            if (firstFraction < 0)
                firstFraction = text[i] - '0';
            else if (text[i] != '0')
                restNonZero = true;
            ++i;
        }
    }
    // A lone sign or point is no number; ".5" counts as one and rounds to 0.
    if (!digits)
        return 0;
    if (firstFraction > 5 || (firstFraction == 5 && restNonZero) || (firstFraction == 5 && whole % 2 == 1))
        ++whole;
    // The sign is applied after rounding, so "-3.5" gives -4, mirroring "3.5".
    return ClampToInt32(negative ? -whole : whole);
}

std::string ToDecimal(std::int64_t n)
{
    return std::to_string(n);
}

} // namespace vp
