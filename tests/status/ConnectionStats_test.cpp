#include "status/ConnectionStats.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vp {
namespace {

Cconnection Named(const std::string& key)
{
    Cconnection c;
    c.Key = key;
    return c;
}

std::vector<std::string> Keys(const KeyedCollection& list)
{
    std::vector<std::string> keys;
    for (const Cconnection& c : list)
        keys.push_back(c.Key);
    return keys;
}

TEST(KeyedCollection, KeepsInsertionOrderAndFindsKeysExactly)
{
    KeyedCollection list;
    EXPECT_TRUE(list.Add("b", Named("b")));
    EXPECT_TRUE(list.Add("a", Named("a")));
    EXPECT_TRUE(list.Add("B", Named("B")));
    EXPECT_FALSE(list.Add("a", Named("again")));
    EXPECT_EQ(Keys(list), (std::vector<std::string>{"b", "a", "B"}));
    EXPECT_EQ(list.Count(), 3);

    ASSERT_NE(list.Item(2), nullptr);
    EXPECT_EQ(list.Item(2)->Key, "a");
    EXPECT_EQ(list.Item(0), nullptr);
    EXPECT_EQ(list.Item(4), nullptr);
    EXPECT_EQ(list.Item("B")->Key, "B");
    EXPECT_EQ(list.Item("A"), nullptr);
    EXPECT_TRUE(EntryExists(list, "b"));
    EXPECT_FALSE(EntryExists(list, "b "));
    EXPECT_FALSE(EntryExists(KeyedCollection{}, ""));
}

TEST(KeyedCollection, RemovingMovesLaterRecordsUpAndKeepsTheirKeys)
{
    KeyedCollection list;
    for (const char* k : {"one", "two", "three", "four"})
        list.Add(k, Named(k));
    EXPECT_TRUE(list.Remove("two"));
    EXPECT_FALSE(list.Remove("two"));
    EXPECT_EQ(Keys(list), (std::vector<std::string>{"one", "three", "four"}));
    EXPECT_EQ(list.Item(2)->Key, "three");
    // The lookup still reaches the records that moved.
    list.Item("four")->Stat_Connect_Count = 7;
    EXPECT_EQ(list.Item(3)->Stat_Connect_Count, 7);
    EXPECT_TRUE(list.Add("two", Named("two")));
    EXPECT_EQ(list.Item(4)->Key, "two");
}

TEST(ConnectionStats, CountsPerClientInTheOrderClientsWereFirstSeen)
{
    KeyedCollection stats;
    RecordConnection(stats, "192.168.1.20", "laptop");
    ASSERT_EQ(stats.Count(), 1);
    EXPECT_EQ(stats.Item(1)->Stat_Connect_Count, 1);

    RecordConnection(stats, "10.0.0.5", "");
    RecordConnection(stats, "192.168.1.20", "renamed");
    RecordConnection(stats, "::ffff:192.168.1.20", "mapped");
    ASSERT_EQ(stats.Count(), 2);

    const Cconnection& first = *stats.Item(1);
    EXPECT_EQ(first.Key, "192.168.1.20");
    EXPECT_EQ(first.IPAddress, "192.168.1.20");
    EXPECT_EQ(first.HostName, "laptop");
    EXPECT_EQ(first.Stat_Connect_Count, 3);
    EXPECT_FALSE(first.Authorized);

    const Cconnection& second = *stats.Item(2);
    EXPECT_EQ(second.Key, "10.0.0.5");
    EXPECT_EQ(second.HostName, "10.0.0.5"); // no name known: the address stands in
    EXPECT_EQ(second.Stat_Connect_Count, 1);
}

TEST(ConnectionStats, ClientAddressTextTurnsOnlyMappedAddressesIntoDottedForm)
{
    EXPECT_EQ(ClientAddressText("::ffff:1.2.3.4"), "1.2.3.4");
    EXPECT_EQ(ClientAddressText("::FFFF:0102:0304"), "1.2.3.4");
    EXPECT_EQ(ClientAddressText("::1"), "::1");
    EXPECT_EQ(ClientAddressText("fe80::1"), "fe80::1");
    EXPECT_EQ(ClientAddressText("1.2.3.4"), "1.2.3.4");
    EXPECT_EQ(ClientAddressText("not an address"), "not an address");
}

} // namespace
} // namespace vp
