// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks), used for the
// user entries and for the credentials of Proxy-Authorization.
#pragma once

#include <string>
#include <string_view>

namespace vp {

// The alphabet character of a sextet value 0 to 63; other values are taken by their low six bits.
char Base64Char(int value);

std::string Base64Encode(std::string_view text);

// False for texts the decoding rules give no result for: a length that is not a multiple
// of four, a character code of 234 or more, or "=" or a character outside the alphabet in
// the first place of a group. Other stray characters decode by the bit rules.
bool Base64Decodable(std::string_view text);

// The decoded bytes; an empty text when Base64Decodable is false (callers that compare
// credentials refuse such texts before they get here).
std::string Base64Decode(std::string_view text);

} // namespace vp
