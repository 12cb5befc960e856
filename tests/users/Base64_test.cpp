#include "users/Base64.h"

#include <gtest/gtest.h>
#include <string>

namespace vp {
namespace {

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors)
{
    struct Case {
        const char* text;
        const char* encoded;
    };
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Base64Encode(c.text), c.encoded);
        EXPECT_EQ(Base64Decode(c.encoded), c.text);
    }
}

TEST(Base64, ShortLastGroupsAreFilledWithZeroBits)
{
    // Earlier groups full of ones must not leak into the filling of the last one.
    EXPECT_EQ(Base64Encode("\xFF\xFF\xFF\xFF"), "/////w==");
    EXPECT_EQ(Base64Encode("\xFF\xFF\xFF\xFF\xFF"), "//////8=");
    EXPECT_EQ(Base64Encode(std::string("\0\0\0\0", 4)), "AAAAAA==");
}

TEST(Base64, EveryLengthAndEveryByteComesBack)
{
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    for (std::size_t n = 0; n <= all.size(); ++n) {
        // Rotate so that every byte value also appears in every place of a group.
        const std::string text = (all.substr(n % 7) + all).substr(0, n);
        const std::string encoded = Base64Encode(text);
        SCOPED_TRACE(n);
        EXPECT_EQ(encoded.size(), (n + 2) / 3 * 4);
        EXPECT_TRUE(Base64Decodable(encoded));
        EXPECT_EQ(Base64Decode(encoded), text);
    }
}

TEST(Base64, AlphabetCharacters)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int v = 0; v < 64; ++v)
        EXPECT_EQ(Base64Char(v), alphabet[static_cast<std::size_t>(v)]) << v;
    EXPECT_EQ(Base64Char(64), 'A');
    EXPECT_EQ(Base64Char(-1), '/');
}

TEST(Base64, MalformedTextsDecodeToNothingWithoutFailing)
{
    const char* malformed[] = {
        "Q",        // a group with missing characters
        "QUJDRA=",  // length not a multiple of four
        "=QUJ",     // padding in the first place
        "!QUJ",     // a character outside the alphabet in the first place
        "QUJD QUJ", // a blank starts the second group
        "\xEAQUJ",  // code 234, beyond the decoding table
        "QUJ\xFF",  // code 255 in a later place is beyond the table too
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Base64Decodable(text));
        EXPECT_EQ(Base64Decode(text), "");
    }
}

TEST(Base64, StrayCharactersAfterTheFirstPlaceDecodeByTheBitRules)
{
    // 'Q' is 16; '!' looks up as 255: b0 = 16 << 2 | (16 >> 4 & 3), b1 = 0 | 15, b2 = 192 | 255.
    EXPECT_TRUE(Base64Decodable("QQ!!"));
    EXPECT_EQ(Base64Decode("QQ!!"), "A\x0F\xFF");
    // Padding in the third place ends the group after one byte, even in the middle.
    EXPECT_EQ(Base64Decode("QQ==QUJD"), "AABC");
}

} // namespace
} // namespace vp
