/*
 * Saves and loads user lists in a temporary folder and compares the file byte for byte. An entry
 * is stored as its scrambled Base64 text plus CR LF, and one more CR LF closes the file. The tests
 * also fix what happens to the list, the old file and the file mode when a load or save fails or
 * starts from leftovers. Each test gets its own fixture object, so no list or file path state
 * passes from one to the next.
 */
#include "tests/support/TempFolder.h"
#include "users/Base64.h"
#include "users/Scramble.h"
#include "users/UserFile.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vp {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

const std::string Alice = "YWxcN1T6w3LerkR7"; // alice:secret
const std::string Bob = "Ym9iOnBhOnNz";       // bob:pa:ss
// The two entries scrambled with the built-in key (k0 = 185, k1 = 7, k2 = 0).
const std::string AliceScrambled = "\xE0\x50\x78\xC9\x5E\x32\xEC\x31\x63\x8B\x51\x6A\xDA\x6A\x56\x89";
const std::string BobScrambled = "\xE0\x6A\x39\xD0\x48\x6E\xFB\x6F\x4F\xD7\x49\x7A";

std::vector<std::string> Keys(const UserList& list)
{
    std::vector<std::string> keys;
    for (const UserEntry& c : list)
        keys.push_back(c.Key);
    return keys;
}

// Gives 0 when stat fails, so a result of 0 also serves as the sign that no such file exists. The
// mask drops the file type bits and keeps the mode bits.
mode_t Permissions(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class UserFileTest : public ::testing::Test {
protected:
    TempFolder dir;
    // Initialised from dir, so it has to be declared after it.
    std::string file = dir.File("UserList.txt");
    std::string key = BuiltInUserFileKey();
};

TEST_F(UserFileTest, TwoEntriesAreWrittenByteForByteAndReadBackInOrder)
{
    UserList list;
    AddUserEntry(list, Alice);
    AddUserEntry(list, Bob);
    ASSERT_EQ(SaveUserList(list, file, key), "");
    EXPECT_EQ(ReadFile(file), AliceScrambled + "\r\n" + BobScrambled + "\r\n\r\n");
    EXPECT_EQ(Permissions(file), 0600u);

    UserList back;
    EXPECT_EQ(LoadUserList(back, file, key), "");
    EXPECT_EQ(Keys(back), (std::vector<std::string>{Alice, Bob}));
}

TEST_F(UserFileTest, EmptyLinesAreSkippedRepeatsGiveOneEntryAndLinesEndAtCr)
{
    // In order: an empty line, Alice, an empty line, a lone CR, Bob ended by a bare CR, then Alice
    // again.
    WriteFile(file, "\r\n" + AliceScrambled + "\r\n\r\n\r" + BobScrambled + "\r" + AliceScrambled + "\r\n\r\n");
    UserList list;
    AddUserEntry(list, "c3RhbGU6b2xk"); // whatever was there before is gone
    EXPECT_EQ(LoadUserList(list, file, key), "");
    EXPECT_EQ(Keys(list), (std::vector<std::string>{Alice, Bob}));

    // A lone LF is part of the line: these two entries read as one that matches neither.
    WriteFile(file, AliceScrambled + "\n" + BobScrambled + "\r\n\r\n");
    EXPECT_EQ(LoadUserList(list, file, key), "");
    ASSERT_EQ(list.Count(), 1);
    // The key cycle runs on across the LF: it sits at index 16, so Bob's text starts at index 17
    // under k2 instead of k0 and does not unscramble to Bob. Alice's 16 characters come first and
    // are unaffected.
    EXPECT_EQ(list.Item(1)->Key, ScrambleText(AliceScrambled + "\n" + BobScrambled, key));
    EXPECT_EQ(list.Item(1)->Key.substr(0, Alice.size()), Alice);
    EXPECT_NE(list.Item(1)->Key, Alice);

    WriteFile(file, "\r\n\r\n\r\n");
    EXPECT_EQ(LoadUserList(list, file, key), "");
    EXPECT_EQ(list.Count(), 0);
}

TEST_F(UserFileTest, AnEmptyListWritesALoneLineEndThatLoadsAsEmpty)
{
    UserList list;
    AddUserEntry(list, Alice);
    ASSERT_EQ(SaveUserList(list, file, key), "");
    // Loosens the mode so that the 0600 below can only come from the second save.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

    NewUserList(list);
    ASSERT_EQ(SaveUserList(list, file, key), "");
    EXPECT_EQ(ReadFile(file), "\r\n");
    EXPECT_EQ(Permissions(file), 0600u);
    // No temporary file is left beside the saved one.
    EXPECT_EQ(Permissions(file + ".tmp"), 0u);

    // Gives the load something to clear; an empty list would prove nothing.
    AddUserEntry(list, Alice);
    EXPECT_EQ(LoadUserList(list, file, key), "");
    EXPECT_EQ(list.Count(), 0);
}

TEST_F(UserFileTest, MissingUnreadableAndUnwritableFiles)
{
    UserList list;
    AddUserEntry(list, Alice);
    EXPECT_EQ(LoadUserList(list, file, key), ""); // missing: no error
    EXPECT_EQ(list.Count(), 0);

    const std::string folderInTheWay = dir.File("Folder.txt");
    // A folder under the file's name exists but cannot be read or replaced as a file, unlike the
    // missing file above, which is no error.
    ASSERT_EQ(::mkdir(folderInTheWay.c_str(), 0700), 0);
    AddUserEntry(list, Alice);
    EXPECT_NE(LoadUserList(list, folderInTheWay, key), "");
    EXPECT_EQ(list.Count(), 0);

    AddUserEntry(list, Alice);
    EXPECT_NE(SaveUserList(list, dir.File("missing/UserList.txt"), key), "");
    EXPECT_NE(SaveUserList(list, folderInTheWay, key), "");
    // Failed saves leave the list in memory as it was.
    EXPECT_EQ(Keys(list), (std::vector<std::string>{Alice}));
}

TEST_F(UserFileTest, AKeyTextThatWouldSplitAnEntryIsRefused)
{
    // 'T' (84) makes k0 = 84, and 'Y' (89) XOR 84 is CR: Alice's first character.
    UserList list;
    AddUserEntry(list, Alice);
    WriteFile(file, "previous");
    EXPECT_NE(SaveUserList(list, file, "T"), "");
    // The refusal comes before the existing file is touched.
    EXPECT_EQ(ReadFile(file), "previous");
}

TEST_F(UserFileTest, AddUserEntryIgnoresDuplicates)
{
    UserList list;
    EXPECT_TRUE(AddUserEntry(list, Alice));
    EXPECT_FALSE(AddUserEntry(list, Alice));
    // Differs from Alice only in the capital A of the name, and still counts as a separate entry.
    EXPECT_TRUE(AddUserEntry(list, Base64Encode("Alice:secret")));
    EXPECT_EQ(list.Count(), 2);
}

} // namespace
} // namespace vp
