// The one table of connection numbers that every event loop of the engine takes from.
#include "engine/SlotTable.h"

#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace vp {
namespace {

// Runs one script against a single table. The limit of 100 is far above what is held, so only the
// numbers matter. After 1, 2 and 3 are taken, releasing 2 and then 1 leaves two gaps; the next
// claims fill 1, then 2, and the one after that has to be 4.
TEST(SlotTable, HandsOutTheLowestFreeNumberAndCountsWhatIsHeld)
{
    SlotTable table;
    struct Step {
        // Zero doubles as the marker for an acquire, so this script cannot express a release of
        // number 0.
        int release;  // 0: acquire instead
        int expected; // the number acquired; unused for a release
        int heldAfter;
    };
    const Step steps[] = {
        {0, 1, 1}, {0, 2, 2},  {0, 3, 3}, {2, 0, 2}, {1, 0, 1}, {0, 1, 2}, {0, 2, 3}, {0, 4, 4}, // 3 is still held
        {9, 0, 4}, {-1, 0, 4}, // numbers never handed out are left alone
        {4, 0, 3}, {4, 0, 3},  // a second release of one number changes nothing
        {0, 4, 4},
    };
    int k = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(k++);
        if (s.release != 0)
            table.Release(s.release);
        else
            EXPECT_EQ(table.Acquire(100).number, s.expected);
        EXPECT_EQ(table.Held(), s.heldAfter);
    }
}

// The limit is compared with how many numbers are held, not with the number handed out. With a
// limit of 2, the claim that gets number 1 back is still over it while 2 and 3 are held, and is
// admitted once only 2 is held.
TEST(SlotTable, ConnectionsOverTheLimitHoldANumberAndCountAgainstIt)
{
    SlotTable table;
    EXPECT_FALSE(table.Acquire(2).overLimit);
    EXPECT_FALSE(table.Acquire(2).overLimit);
    const SlotTable::Claim over = table.Acquire(2);
    EXPECT_TRUE(over.overLimit);
    EXPECT_EQ(over.number, 3);
    table.Release(1);
    EXPECT_TRUE(table.Acquire(2).overLimit); // 2 and 3 are still open
    table.Release(over.number);
    // The claim made inside the check above was not stored, but it took number 1, the lowest free
    // one, and must be given back by hand.
    table.Release(1);
    const SlotTable::Claim in = table.Acquire(2);
    EXPECT_FALSE(in.overLimit);
    EXPECT_EQ(in.number, 1);
    EXPECT_TRUE(table.Acquire(0).overLimit); // MaximumConnection 0 admits nobody
}

TEST(SlotTable, ThreadsAcceptingAtOnceShareOneLimitAndNeverOneNumber)
{
    constexpr int Threads = 6;
    constexpr int Limit = 3;
    SlotTable table;
    for (int round = 0; round < 50; ++round) {
        // The threads spin on this flag so that their claims overlap instead of running one by one
        // as the threads start.
        std::atomic<bool> go{false};
        std::vector<SlotTable::Claim> claims(Threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([&, t] {
                while (!go.load())
                    std::this_thread::yield();
                // Each thread writes only its own element, so the vector needs no lock; the joins
                // make the results visible here.
                claims[static_cast<std::size_t>(t)] = table.Acquire(Limit);
            });
        go = true;
        for (std::thread& t : threads)
            t.join();
        int admitted = 0;
        std::set<int> numbers;
        for (const SlotTable::Claim& c : claims) {
            admitted += c.overLimit ? 0 : 1;
            numbers.insert(c.number);
        }
        ASSERT_EQ(admitted, Limit) << "round " << round;
        // A number given out twice would make the set smaller than six, and a skipped one would
        // put a higher number in it.
        ASSERT_EQ(numbers, (std::set<int>{1, 2, 3, 4, 5, 6})) << "round " << round;
        for (const SlotTable::Claim& c : claims)
            table.Release(c.number);
        ASSERT_EQ(table.Held(), 0);
    }
}

TEST(SlotTable, NumbersTakenAndGivenBackByManyThreadsAreNeverHeldTwice)
{
    constexpr int Threads = 8;
    constexpr int Rounds = 2000;
    SlotTable table;
    // Indexed by slot number: 18 counters, so indexes 0 to 17 cover the highest expected number,
    // 16, with one to spare.
    std::vector<std::atomic<int>> holders(Threads * 2 + 2);
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            std::vector<int> mine;
            // The pattern repeats every six rounds: take, take, give back, take, give back, give
            // back. As 2000 is 333 * 6 + 2, a thread normally leaves the loop holding two numbers,
            // which the loop below returns.
            for (int r = 0; r < Rounds; ++r) {
                // Each thread holds at most two numbers, so no number passes 2 * Threads.
                if (mine.size() < 2 && (r % 3 != 2 || mine.empty())) {
                    const int n = table.Acquire(Threads * 2).number;
                    if (n >= static_cast<int>(holders.size())) {
                        ++clashes; // not the lowest free number
                        table.Release(n);
                        continue;
                    }
                    // fetch_add returns the count before the addition, so anything but 0 means
                    // another thread still holds this number.
                    if (holders[static_cast<std::size_t>(n)].fetch_add(1) != 0)
                        ++clashes;
                    mine.push_back(n);
                } else {
                    const int n = mine.back();
                    mine.pop_back();
                    // The counter must drop before the release. The other way round, a thread
                    // could be given the number at once, find the old count and report a clash
                    // that never happened.
                    holders[static_cast<std::size_t>(n)].fetch_sub(1);
                    table.Release(n);
                }
            }
            for (int n : mine) {
                holders[static_cast<std::size_t>(n)].fetch_sub(1);
                table.Release(n);
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(table.Held(), 0);
    EXPECT_EQ(table.Acquire(1).number, 1);
}

} // namespace
} // namespace vp
