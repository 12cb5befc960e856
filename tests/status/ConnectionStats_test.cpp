#include "status/ConnectionStats.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace vp {
namespace {

TEST(ConnectionStats, CountsPerClientInTheOrderClientsWereFirstSeen)
{
    ConnectionStats stats;
    stats.RecordConnection("192.168.1.20", "laptop");
    ASSERT_EQ(stats.Count(), 1);
    EXPECT_EQ(stats.Item(1)->Stat_Connect_Count, 1);

    stats.RecordConnection("10.0.0.5", "");
    stats.RecordConnection("192.168.1.20", "renamed");
    stats.RecordConnection("::ffff:192.168.1.20", "mapped");
    ASSERT_EQ(stats.Count(), 2);

    const Cconnection first = *stats.Item(1);
    EXPECT_EQ(first.Key, "192.168.1.20");
    EXPECT_EQ(first.IPAddress, "192.168.1.20");
    EXPECT_EQ(first.HostName, "laptop");
    EXPECT_EQ(first.Stat_Connect_Count, 3);
    EXPECT_FALSE(first.Authorized);

    const Cconnection second = *stats.Item(2);
    EXPECT_EQ(second.Key, "10.0.0.5");
    EXPECT_EQ(second.HostName, "10.0.0.5"); // no name known: the address stands in
    EXPECT_EQ(second.Stat_Connect_Count, 1);

    EXPECT_FALSE(stats.Item(0).has_value());
    EXPECT_FALSE(stats.Item(3).has_value());
    EXPECT_EQ(stats.Item("10.0.0.5")->Stat_Connect_Count, 1);
}

TEST(ConnectionStats, APassByCredentialsMarksAKnownClientAndCreatesNoRecord)
{
    ConnectionStats stats;
    stats.RecordConnection("192.168.1.20", "laptop");
    stats.RecordConnection("127.0.0.1", "localhost");
    EXPECT_FALSE(stats.Item("192.168.1.20")->Authorized);

    stats.MarkAuthorized("::ffff:192.168.1.20");
    EXPECT_TRUE(stats.Item("192.168.1.20")->Authorized);
    EXPECT_FALSE(stats.Item("127.0.0.1")->Authorized);

    stats.MarkAuthorized("10.9.9.9");
    EXPECT_EQ(stats.Count(), 2);
    EXPECT_TRUE(stats.EntryExists("192.168.1.20"));
    EXPECT_FALSE(stats.EntryExists("10.9.9.9"));
    EXPECT_FALSE(ConnectionStats{}.EntryExists(""));
}

// Engine loops on four threads count their clients while the window reads the table as its
// refresh does: the count first, then each record. Every read sees whole records in the
// order of first sight, and no count is lost.
TEST(ConnectionStats, LoopsCountingAtOnceLoseNothingWhileTheWindowReads)
{
    constexpr int Loops = 4;
    constexpr int Clients = 50;    // shared by every loop, so each loop adds to every record
    constexpr int PerClient = 200; // requests of one client on one loop
    ConnectionStats stats;
    std::atomic<int> running{Loops};
    std::vector<std::thread> loops;
    for (int loop = 0; loop < Loops; ++loop) {
        loops.emplace_back([&, loop] {
            for (int n = 0; n < PerClient; ++n)
                for (int c = 0; c < Clients; ++c) {
                    // Each loop walks the clients from another start, so new records are made
                    // by all of them at once.
                    const std::string address = "10.0.0." + std::to_string((c + loop * 13) % Clients + 1);
                    stats.RecordConnection(address, "host" + address);
                    if (n == PerClient / 2)
                        stats.MarkAuthorized(address);
                }
            --running;
        });
    }
    int reads = 0;
    std::int64_t seenTotal = 0;
    while (running > 0 || reads == 0) {
        const std::int32_t n = stats.Count();
        std::int64_t total = 0;
        for (std::int32_t i = 1; i <= n; ++i) {
            const std::optional<Cconnection> record = stats.Item(i);
            ASSERT_TRUE(record.has_value()) << "records are never removed";
            EXPECT_EQ(record->Key, record->IPAddress);
            EXPECT_EQ(record->HostName, "host" + record->Key);
            EXPECT_GE(record->Stat_Connect_Count, 1);
            total += record->Stat_Connect_Count;
        }
        EXPECT_GE(total, seenTotal) << "counts only grow";
        seenTotal = total;
        ++reads;
    }
    for (std::thread& t : loops)
        t.join();

    ASSERT_EQ(stats.Count(), Clients);
    for (std::int32_t i = 1; i <= Clients; ++i) {
        const Cconnection record = *stats.Item(i);
        EXPECT_EQ(record.Stat_Connect_Count, Loops * PerClient) << record.Key;
        EXPECT_TRUE(record.Authorized) << record.Key;
    }
}

} // namespace
} // namespace vp
