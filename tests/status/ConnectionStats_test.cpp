#include "status/ConnectionStats.h"

#include <gtest/gtest.h>
#include <string>

namespace vp {
namespace {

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

TEST(ConnectionStats, APassByCredentialsMarksAKnownClientAndCreatesNoRecord)
{
    KeyedCollection stats;
    RecordConnection(stats, "192.168.1.20", "laptop");
    RecordConnection(stats, "127.0.0.1", "localhost");
    EXPECT_FALSE(stats.Item("192.168.1.20")->Authorized);

    MarkAuthorized(stats, "::ffff:192.168.1.20");
    EXPECT_TRUE(stats.Item("192.168.1.20")->Authorized);
    EXPECT_FALSE(stats.Item("127.0.0.1")->Authorized);

    MarkAuthorized(stats, "10.9.9.9");
    EXPECT_EQ(stats.Count(), 2);
    EXPECT_TRUE(EntryExists(stats, "192.168.1.20"));
    EXPECT_FALSE(EntryExists(stats, "10.9.9.9"));
    EXPECT_FALSE(EntryExists(KeyedCollection{}, ""));
}

} // namespace
} // namespace vp
