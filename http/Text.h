// Small helpers over 8-bit header text. Everything here is byte-wise ASCII:
// no locale ever touches a header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vp {

inline constexpr std::string_view CRLF = "\r\n";

char AsciiUpper(char c);
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
bool IEquals(std::string_view a, std::string_view b);
bool IStartsWith(std::string_view text, std::string_view prefix);

// First position of needle in haystack at or after pos, letter case ignored; npos when absent.
std::size_t IFind(std::string_view haystack, std::string_view needle, std::size_t pos = 0);

// Removes leading and trailing spaces (only the space character, as the header parsers do).
std::string_view TrimSpaces(std::string_view text);
// Removes leading and trailing spaces and horizontal tabs.
std::string_view TrimBlanks(std::string_view text);

// The elements of a comma-separated list (RFC 9110 section 5.6.1), blanks trimmed, the empty
// ones left out.
std::vector<std::string_view> ListElements(std::string_view value);

// The leading number of a text: blanks skipped, an optional sign, digits with an optional
// fraction; rounded to the nearest integer with halves to even; 0 when there is no number.
// Values outside the signed 32-bit range are clamped to it.
std::int32_t LeadingNumber(std::string_view text);

// True for a non-empty token: letters, digits and !#$%&'*+-.^_`|~ (RFC 9110 section 5.6.2),
// as field names and methods are written.
bool IsToken(std::string_view text);

std::string ToDecimal(std::int64_t n);

// Clamps a 64-bit value into the signed 32-bit range.
std::int32_t ClampToInt32(std::int64_t n);

} // namespace vp
