// The repeating XOR that disguises the entries of the user file. It is a concealment, not
// a protection: the owner-only permissions of the file are what keep it private.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vp {

// The key text used when the setting UserFileKey is empty: 19 letters whose derived bytes
// turn no Base64 character and no "=" into CR or LF.
const char* BuiltInUserFileKey();

// k0, k1, k2: the low three bytes of the sum of the key text's character codes (a 32-bit sum).
std::array<std::uint8_t, 3> ScrambleKeyBytes(std::string_view keyText);

// XORs the character at position i (from 1) with k[(i - 1) mod 3]. Applying it twice with
// the same key text gives the text back.
std::string ScrambleText(std::string_view text, std::string_view keyText);

} // namespace vp
