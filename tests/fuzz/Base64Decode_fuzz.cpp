// Base64Decode on arbitrary text, and Base64Encode on arbitrary bytes.
//
// Checked: encoding then decoding gives the bytes back; a text that does not decode gives an
// empty result; a decodable text gives three bytes per group, less one per "=" that ends it,
// and re-encoding the decoded bytes of a canonical text gives the text again.
#include "FuzzSupport.h"
#include "users/Base64.h"

namespace {

using vp::fuzz::Printable;

bool IsAlphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = vp::fuzz::AsText(data, size);

    const std::string encoded = vp::Base64Encode(text);
    VP_FUZZ_CHECK(encoded.size() == (text.size() + 2) / 3 * 4, "encoded length " + std::to_string(encoded.size()));
    VP_FUZZ_CHECK(vp::Base64Decodable(encoded), "our own encoding does not decode: " + encoded);
    VP_FUZZ_CHECK(vp::Base64Decode(encoded) == text, "encode then decode lost bytes: " + Printable(text));

    const std::string decoded = vp::Base64Decode(text);
    if (!vp::Base64Decodable(text)) {
        VP_FUZZ_CHECK(decoded.empty(), "an undecodable text gave bytes: " + Printable(text));
        return 0;
    }
    // Each group gives one byte, then one more for each of its third and fourth characters that is not "=".
    std::size_t expected = 0;
    for (std::size_t i = 0; i < text.size(); i += 4)
        expected += 1 + (text[i + 2] != '=' ? 1 : 0) + (text[i + 2] != '=' && text[i + 3] != '=' ? 1 : 0);
    VP_FUZZ_CHECK(decoded.size() == expected, "decoded " + std::to_string(decoded.size()) + " bytes, expected " +
                                                  std::to_string(expected) + " from " + Printable(text));

    // A canonical text (alphabet only, padding only at the very end, zero filling bits) encodes back.
    bool canonical = true;
    for (std::size_t i = 0; i < text.size() && canonical; ++i) {
        const bool tailPad = text[i] == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        canonical = IsAlphabet(text[i]) || tailPad;
    }
    if (canonical && vp::Base64Encode(decoded) != text) {
        // Only filling bits that are not zero may make the difference: the last data character.
        const std::string again = vp::Base64Encode(decoded);
        VP_FUZZ_CHECK(again.size() == text.size(), "re-encoded length differs: " + Printable(text));
        std::size_t differing = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
            differing += again[i] != text[i] ? 1 : 0;
        VP_FUZZ_CHECK(differing == 1 && text.back() == '=',
                      "re-encoding changed more than filling bits: " + Printable(text) + " -> " + again);
    }
    return 0;
}
