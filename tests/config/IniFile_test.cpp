/*
 * Pins down the INI reader and writer, in memory and on disk. IniValueIn and WithIniValues work on
 * text, so their results can be compared byte for byte; ReadIniValue, FindIniValue, WriteIniValue
 * and WriteIniValues are then tried on files in a temporary folder. A rewrite has to carry over
 * comments, unrelated keys and the style of line ends. Failure is told by the return value: no
 * text from WithIniValues, 0 from WriteIniValue.
 */
#include "config/IniFile.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace vp {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// A hand-edited file: comments, two sections of the same name, CR LF and bare LF line
// ends, blanks around names and values, and a last line without a line end.
constexpr std::string_view Edited = "; written by hand\r\n"
                                    "[Other]\r\n"
                                    "Key=other\r\n"
                                    "\r\n"
                                    " [ configuration ] \r\n"
                                    "  maximumconnection =  50  \r\n"
                                    "Quoted=\"  spaced  \"\r\n"
                                    "HalfQuoted=\"open\r\n"
                                    "Empty=\r\n"
                                    "NoEquals\r\n"
                                    "Tabbed=\tx y\t\n"
                                    ";Commented=1\r\n"
                                    "=nameless\r\n"
                                    "[Configuration]\r\n"
                                    "Later=found\r\n"
                                    "Last=no line end";

TEST(IniFile, ReadsValuesTheWayTheProfileCallDoes)
{
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> value;
    };
    // Case doesn't matter in names, and sections of the same name count as one: Later and Last
    // stand in the second. Only a full pair of quotes is taken off, which keeps the blanks inside
    // it, so HalfQuoted keeps its quote. Empty has a value of no length, whereas NoEquals isn't a
    // key at all.
    const Case cases[] = {
        {"Configuration", "MaximumConnection", "50"},
        {"CONFIGURATION", "MAXIMUMCONNECTION", "50"},
        {"Configuration", "Quoted", "  spaced  "},
        {"Configuration", "HalfQuoted", "\"open"},
        {"Configuration", "Empty", ""},
        {"Configuration", "Tabbed", "x y"},
        {"Configuration", "Later", "found"},
        {"Configuration", "Last", "no line end"},
        {"Configuration", "NoEquals", std::nullopt},
        {"Configuration", "Commented", std::nullopt},
        {"Configuration", "Key", std::nullopt},
        {"other", "key", "other"},
        {"Missing", "Key", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(IniValueIn(Edited, c.section, c.key), c.value);
    }
}

TEST(IniFile, CutsLongValuesAndSkipsAByteOrderMark)
{
    // 300 characters are more than the reader gives back; it stops after 254. The three bytes
    // before [S] are the UTF-8 byte order mark, which would hide the section header if it weren't
    // skipped.
    const std::string longValue(300, 'v');
    const std::string text = "\xEF\xBB\xBF[S]\r\nK=" + longValue + "\r\n";
    EXPECT_EQ(IniValueIn(text, "S", "K"), std::string(254, 'v'));
}

TEST(IniFile, ReplacingAValueKeepsEveryOtherByte)
{
    // One call changes keys in both sections of that name, and `later` finds the line spelled
    // Later.
    const std::optional<std::string> out =
        WithIniValues(Edited, "Configuration", {{"MaximumConnection", "75"}, {"Last", "set"}, {"later", "x"}});
    ASSERT_TRUE(out);
    std::string expected(Edited);
    // Four characters give way to 75: the old value and the two blanks after it. The blanks before
    // the value stay.
    expected.replace(expected.find("50  \r\n"), 4, "75");
    expected.replace(expected.find("found"), 5, "x");
    expected.replace(expected.find("no line end"), 11, "set");
    EXPECT_EQ(*out, expected);
}

TEST(IniFile, NewKeysGoToTheEndOfTheirSectionWithTheFilesLineEnds)
{
    const std::string lfFile = "[A]\n"
                               "One=1\n"
                               "\n"
                               "; about B\n"
                               "[B]\n"
                               "Two=2\n";
    // The new keys go right after One=1, the last key of [A], and not just before [B]; the blank
    // line and the comment about B so stay next to B.
    EXPECT_EQ(WithIniValues(lfFile, "a", {{"New", "n"}, {"Newer", "m"}}), "[A]\n"
                                                                          "One=1\n"
                                                                          "New=n\n"
                                                                          "Newer=m\n"
                                                                          "\n"
                                                                          "; about B\n"
                                                                          "[B]\n"
                                                                          "Two=2\n");
    // A section without keys takes the key right after its header; a last line without a
    // line end gets one first.
    EXPECT_EQ(WithIniValues("[A]\r\n[B]", "A", {{"K", "v"}}), "[A]\r\nK=v\r\n[B]");
    EXPECT_EQ(WithIniValues("[A]\r\nX=1", "A", {{"K", "v"}}), "[A]\r\nX=1\r\nK=v\r\n");
}

TEST(IniFile, NewSectionsGoToTheEndAndNewFilesListKeysInWriteOrder)
{
    // B is given twice: it keeps its first place and takes its last value, 3. An empty text has no
    // line ends to follow, so CR LF is used.
    EXPECT_EQ(WithIniValues("", "Configuration", {{"B", "2"}, {"A", "1"}, {"B", "3"}}),
              "[Configuration]\r\nB=3\r\nA=1\r\n");
    EXPECT_EQ(WithIniValues("; note", "S", {{"K", "v"}}), "; note\r\n[S]\r\nK=v\r\n");
    EXPECT_EQ(WithIniValues("[T]\nX=1\n", "S", {{"K", "v"}}), "[T]\nX=1\n[S]\nK=v\n");
}

TEST(IniFile, AValueIsReplacedWhereItStandsAndTheKeyKeepsItsSpelling)
{
    EXPECT_EQ(WithIniValues("[S]\r\nlisteningport = 1 \r\n", "S", {{"ListeningPort", "8080"}}),
              "[S]\r\nlisteningport = 8080\r\n");
    // An empty value is filled in where it stands; no second K line is added.
    EXPECT_EQ(WithIniValues("[S]\r\nK=\r\n", "S", {{"K", "v"}}), "[S]\r\nK=v\r\n");
}

TEST(IniFile, RefusesWhatCouldNotBeReadBack)
{
    // A line break would cut the value short and turn its rest into a line of its own. With the
    // key A=B and the value v, the line A=B=v would read back as key A with the value B=v. A
    // bracket in the section name would end the header early.
    EXPECT_FALSE(WithIniValues("", "S", {{"K", "two\r\nlines"}}));
    EXPECT_FALSE(WithIniValues("", "S", {{"K", "lf\n"}}));
    EXPECT_FALSE(WithIniValues("", "S", {{"A=B", "v"}}));
    EXPECT_FALSE(WithIniValues("", "S", {{"", "v"}}));
    EXPECT_FALSE(WithIniValues("", "S]", {{"K", "v"}}));
    EXPECT_FALSE(WithIniValues("", "", {{"K", "v"}}));
}

TEST(IniFile, FilesAreCreatedReadAndRewrittenInPlace)
{
    TempFolder dir;
    const std::string file = dir.File("VKR.INI");
    // ReadIniValue gives the same empty text for a missing file as for an empty value;
    // FindIniValue tells the two apart.
    EXPECT_EQ(ReadIniValue("Configuration", "ListeningPort", file), "");
    EXPECT_FALSE(FindIniValue("Configuration", "ListeningPort", file));

    // Any result but 0 is success. This write creates the file and its section, and the next one
    // adds to them.
    EXPECT_NE(WriteIniValue("Configuration", "ListeningPort", "8080", file), 0);
    EXPECT_NE(WriteIniValue("Configuration", "UserAgent", "Agent", file), 0);
    EXPECT_EQ(ReadFile(file), "[Configuration]\r\nListeningPort=8080\r\nUserAgent=Agent\r\n");
    EXPECT_EQ(ReadIniValue("configuration", "useragent", file), "Agent");

    EXPECT_EQ(WriteIniValue("Configuration", "Bad", "a\nb", file), 0);
    EXPECT_EQ(WriteIniValue("Configuration", "K", "v", dir.File("no/such/folder/VKR.INI")), 0);
}

TEST(IniFile, BatchWriteLeavesTheFileOwnerOnlyAndNoTemporaryFile)
{
    TempFolder dir;
    const std::string file = dir.File("VKR.INI");
    WriteFile(file, "; keep me\n[Configuration]\nUserFileKey=Secret\n");
    // Opens the file to other readers first, so the 0600 found later must come from the write.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

    // UserFileKey is replaced where it stands and A goes to the end, whatever their order in the
    // call.
    ASSERT_TRUE(WriteIniValues("Configuration", {{"A", "1"}, {"UserFileKey", "Other"}}, file));
    EXPECT_EQ(ReadFile(file), "; keep me\n[Configuration]\nUserFileKey=Other\nA=1\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type but keeps the set-user, set-group and sticky bits, so these
    // must be clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_NE(::stat((file + ".tmp").c_str(), &info), 0);
}

} // namespace
} // namespace vp
