/*
 * Checks ScrambleText, a cyclic XOR with three key bytes, and ScrambleKeyBytes, which makes those
 * bytes by adding up the character codes of a key text. The tests pin down the key bytes, what
 * they do to Base64 text, and that a second pass undoes the first. Expected numbers such as 185
 * and 7 belong to the built-in key text, so a changed text needs them worked out anew.
 */
#include "users/Scramble.h"

#include <cctype>
#include <gtest/gtest.h>
#include <string>

namespace vp {
namespace {

const std::string Base64AndPadding = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

TEST(Scramble, BuiltInKeyIsNineteenLettersThatKeepEntriesOnOneLine)
{
    const std::string key = BuiltInUserFileKey();
    ASSERT_EQ(key.size(), 19u);
    for (char c : key)
        EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << c;
    // Every alphabet character, at each place of the key cycle, stays off CR and LF.
    for (char c : Base64AndPadding) {
        // Three copies put the character under k0, k1 and k2 in turn.
        const std::string scrambled = ScrambleText(std::string(3, c), key);
        EXPECT_EQ(scrambled.find_first_of("\r\n"), std::string::npos) << c;
    }
    EXPECT_NE(ScrambleText("AAA", key), "AAA");
}

TEST(Scramble, KeyBytesAreTheLowBytesOfTheCodeSum)
{
    // The nineteen codes sum to 1977 = 7 * 256 + 185, which leaves the third byte 0.
    EXPECT_EQ(ScrambleKeyBytes("VeskProxyUserRecord"), (std::array<std::uint8_t, 3>{185, 7, 0}));
    EXPECT_EQ(ScrambleKeyBytes(""), (std::array<std::uint8_t, 3>{0, 0, 0}));
    // 600 times 'z' (122) sums to 73200 = 1 * 65536 + 29 * 256 + 240.
    EXPECT_EQ(ScrambleKeyBytes(std::string(600, 'z')), (std::array<std::uint8_t, 3>{240, 29, 1}));
    // Codes are single bytes: 0xFF counts 255, not -1.
    EXPECT_EQ(ScrambleKeyBytes("\xFF\xFF"), (std::array<std::uint8_t, 3>{254, 1, 0}));
}

TEST(Scramble, ScramblingTwiceGivesTheTextBack)
{
    for (const std::string& key : {std::string(BuiltInUserFileKey()), std::string("x"), std::string(600, 'z')}) {
        // The explicit length 4 keeps the last text from ending at its leading NUL.
        for (const std::string& text : {std::string(), std::string("YWxpY2U6c2VjcmV0"), std::string("\0\xFF\r\n", 4)}) {
            const std::string once = ScrambleText(text, key);
            EXPECT_EQ(once.size(), text.size());
            EXPECT_EQ(ScrambleText(once, key), text);
        }
    }
}

TEST(Scramble, WithAZeroThirdKeyByteEveryThirdCharacterStays)
{
    const std::string text = "ABCDEFGHIJKLMNOPQRSTU";
    const std::string scrambled = ScrambleText(text, BuiltInUserFileKey());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // XOR with 0 changes nothing, while 185 and 7 alter whatever they meet.
        if (i % 3 == 2)
            EXPECT_EQ(scrambled[i], text[i]) << "position " << i + 1;
        else
            EXPECT_NE(scrambled[i], text[i]) << "position " << i + 1;
    }
}

} // namespace
} // namespace vp
