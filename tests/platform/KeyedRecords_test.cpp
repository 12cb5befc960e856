/*
 * Checks a list whose records can be reached both by key and by position. The small record type
 * carries its own key, so a test can tell which record came back, and a helper flattens the list
 * into its keys to compare the order in one step. Positions count from 1, and a failed lookup
 * gives a null pointer.
 */
#include "platform/KeyedRecords.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vp::platform {
namespace {

struct Named {
    std::string Key;
    int Count = 0;
};

Named Record(const std::string& key)
{
    return Named{key};
}

std::vector<std::string> Keys(const KeyedRecords<Named>& list)
{
    std::vector<std::string> keys;
    for (const Named& c : list)
        keys.push_back(c.Key);
    return keys;
}

TEST(KeyedRecords, KeepsInsertionOrderAndFindsKeysExactly)
{
    KeyedRecords<Named> list;
    EXPECT_TRUE(list.Add("b", Record("b")));
    EXPECT_TRUE(list.Add("a", Record("a")));
    EXPECT_TRUE(list.Add("B", Record("B")));
    // A taken key is refused and the first record stays.
    EXPECT_FALSE(list.Add("a", Record("again")));
    EXPECT_EQ(Keys(list), (std::vector<std::string>{"b", "a", "B"}));
    EXPECT_EQ(list.Count(), 3);

    ASSERT_NE(list.Item(2), nullptr);
    EXPECT_EQ(list.Item(2)->Key, "a");
    // Positions 0 and 4 lie just outside the three records.
    EXPECT_EQ(list.Item(0), nullptr);
    EXPECT_EQ(list.Item(4), nullptr);
    EXPECT_EQ(list.Item("B")->Key, "B");
    EXPECT_EQ(list.Item("A"), nullptr);
    EXPECT_TRUE(list.Contains("b"));
    EXPECT_FALSE(list.Contains("b "));
    EXPECT_FALSE(KeyedRecords<Named>{}.Contains(""));
}

TEST(KeyedRecords, RemovingMovesLaterRecordsUpAndKeepsTheirKeys)
{
    KeyedRecords<Named> list;
    for (const char* k : {"one", "two", "three", "four"})
        list.Add(k, Record(k));
    EXPECT_TRUE(list.Remove("two"));
    EXPECT_FALSE(list.Remove("two"));
    EXPECT_EQ(Keys(list), (std::vector<std::string>{"one", "three", "four"}));
    // "three" moved from position 3 to 2.
    EXPECT_EQ(list.Item(2)->Key, "three");
    // The lookup still reaches the records that moved.
    list.Item("four")->Count = 7;
    EXPECT_EQ(list.Item(3)->Count, 7);
    EXPECT_TRUE(list.Add("two", Record("two")));
    // A removed key may return, but at the end.
    EXPECT_EQ(list.Item(4)->Key, "two");
}

} // namespace
} // namespace vp::platform
