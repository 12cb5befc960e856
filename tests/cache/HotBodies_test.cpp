#include "cache/HotBodies.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace vp {
namespace {

HotBodies::Body BodyOf(std::size_t length, char fill)
{
    return std::make_shared<const std::string>(length, fill);
}

// What an entry of a body of `length` octets under a resource of `name` costs.
std::int64_t Cost(const std::string& name, std::size_t length)
{
    return static_cast<std::int64_t>(name.size() + length) + HotEntryOverhead;
}

TEST(HotBodies, ABodyIsFoundOnlyUnderTheVeryCopyItWasKeptFor)
{
    HotBodies hot(1 << 20);
    const HotBodies::Body body = std::make_shared<const std::string>("0123456789");
    ASSERT_TRUE(hot.Keep("h/a", "", 7, body));
    ASSERT_TRUE(hot.Keep("h/a", "accept-language=de", 7, BodyOf(4, 'd')));
    EXPECT_EQ(hot.Find("h/a", "", 7), body);
    EXPECT_EQ(*hot.Find("h/a", "accept-language=de", 7), "dddd");
    struct Miss {
        const char* resource;
        const char* vary;
        std::uint64_t serial;
    };
    for (const Miss& miss : {Miss{"h/a", "", 6}, Miss{"h/a", "", 8}, Miss{"h/b", "", 7},
                             Miss{"h/a", "accept-language=fr", 7}, Miss{"h/A", "", 7}}) {
        SCOPED_TRACE(std::string(miss.resource) + " [" + miss.vary + "] " + std::to_string(miss.serial));
        EXPECT_EQ(hot.Find(miss.resource, miss.vary, miss.serial), nullptr);
    }
}

TEST(HotBodies, AVariantHoldsItsNewestBodyOnly)
{
    HotBodies hot(1 << 20);
    ASSERT_TRUE(hot.Keep("h/a", "", 5, BodyOf(100, 'o')));
    ASSERT_TRUE(hot.Keep("h/a", "", 9, BodyOf(300, 'n'))); // the copy was stored anew
    EXPECT_EQ(hot.Find("h/a", "", 5), nullptr);
    EXPECT_EQ(*hot.Find("h/a", "", 9), std::string(300, 'n'));
    EXPECT_EQ(hot.Bytes(), Cost("h/a", 300)) << "the old body's room is given back";
    // A reader that opened the old file late must not bring its body back over the new one.
    EXPECT_FALSE(hot.Keep("h/a", "", 5, BodyOf(100, 'o')));
    EXPECT_EQ(*hot.Find("h/a", "", 9), std::string(300, 'n'));
    EXPECT_EQ(hot.Count(), 1u);
}

TEST(HotBodies, TheLeastRecentlyUsedGoFirstAndTheBudgetHolds)
{
    const std::int64_t budget = 4 * Cost("h/0", 1000);
    HotBodies hot(budget);
    for (int n = 0; n < 4; ++n)
        ASSERT_TRUE(hot.Keep("h/" + std::to_string(n), "", 1, BodyOf(1000, 'a')));
    EXPECT_EQ(hot.Bytes(), budget);
    ASSERT_NE(hot.Find("h/0", "", 1), nullptr); // h/1 is now the least recently used
    ASSERT_TRUE(hot.Keep("h/4", "", 1, BodyOf(1000, 'b')));
    EXPECT_EQ(hot.Find("h/1", "", 1), nullptr);
    for (const char* kept : {"h/0", "h/2", "h/3", "h/4"}) // found in this order: h/0 is now the least recent
        EXPECT_NE(hot.Find(kept, "", 1), nullptr) << kept;
    // A body twice the size makes room for itself by as many as it needs.
    ASSERT_TRUE(hot.Keep("h/5", "", 1, BodyOf(2000 + HotEntryOverhead, 'c')));
    EXPECT_EQ(hot.Find("h/0", "", 1), nullptr);
    EXPECT_EQ(hot.Find("h/2", "", 1), nullptr);
    EXPECT_NE(hot.Find("h/3", "", 1), nullptr);
    EXPECT_LE(hot.Bytes(), budget);
    // A smaller budget lets them go at once, the least recently used first.
    hot.SetBudget(Cost("h/3", 1000));
    EXPECT_EQ(hot.Count(), 1u);
    EXPECT_NE(hot.Find("h/3", "", 1), nullptr);
    EXPECT_LE(hot.Bytes(), hot.Budget());
}

TEST(HotBodies, WhatDoesNotFitIsNeverKept)
{
    HotBodies off(0);
    EXPECT_FALSE(off.Takes(1));
    EXPECT_FALSE(off.Keep("h/a", "", 1, BodyOf(1, 'x')));
    EXPECT_EQ(off.Count(), 0u);

    HotBodies hot(64 << 20);
    EXPECT_TRUE(hot.Takes(MaxHotBodySize));
    EXPECT_FALSE(hot.Takes(MaxHotBodySize + 1));
    EXPECT_FALSE(hot.Keep("h/big", "", 1, BodyOf(MaxHotBodySize + 1, 'x')));
    EXPECT_TRUE(hot.Keep("h/max", "", 1, BodyOf(MaxHotBodySize, 'x')));
    EXPECT_TRUE(hot.Keep("h/empty", "", 1, BodyOf(0, 'x')));
    EXPECT_FALSE(hot.Keep("h/null", "", 1, nullptr));

    HotBodies small(Cost("h/a", 10));
    EXPECT_FALSE(small.Keep("h/a", "", 1, BodyOf(11, 'x'))) << "larger than the whole budget";
    EXPECT_TRUE(small.Keep("h/a", "", 1, BodyOf(10, 'x')));
}

TEST(HotBodies, ForgettingAResourceTakesEveryVariantAndABodyHandedOutOutlivesIt)
{
    HotBodies hot(1 << 20);
    ASSERT_TRUE(hot.Keep("h/a", "", 1, BodyOf(10, 'p')));
    ASSERT_TRUE(hot.Keep("h/a", "x=1", 2, BodyOf(10, 'q')));
    ASSERT_TRUE(hot.Keep("h/ab", "", 3, BodyOf(10, 'r')));
    const HotBodies::Body sending = hot.Find("h/a", "", 1);
    hot.Forget("h/a");
    EXPECT_EQ(hot.Find("h/a", "", 1), nullptr);
    EXPECT_EQ(hot.Find("h/a", "x=1", 2), nullptr);
    ASSERT_NE(hot.Find("h/ab", "", 3), nullptr) << "another resource stays";
    EXPECT_EQ(hot.Bytes(), Cost("h/ab", 10));
    EXPECT_EQ(*sending, std::string(10, 'p'));
    hot.Clear();
    EXPECT_EQ(hot.Count(), 0u);
    EXPECT_EQ(hot.Bytes(), 0);
    EXPECT_EQ(hot.Find("h/ab", "", 3), nullptr);
}

// Several loops keep, find and forget at once: every body found is the one kept for its copy,
// and the budget holds throughout.
TEST(HotBodies, LoopsShareOneTierWithinItsBudget)
{
    const std::int64_t budget = 64 * Cost("h/00", 4096);
    HotBodies hot(budget);
    std::atomic<bool> wrong{false};
    std::atomic<bool> over{false};
    std::vector<std::thread> loops;
    for (int t = 0; t < 4; ++t) {
        loops.emplace_back([&, t] {
            for (int n = 0; n < 4000; ++n) {
                const int r = (n * 7 + t) % 100;
                const std::string resource = "h/" + std::to_string(r);
                const auto serial = static_cast<std::uint64_t>(n % 3);
                // The body says which copy it is: its first octet is the resource, the next the serial.
                std::string body(static_cast<std::size_t>(1024 + 512 * (r % 7)), 'b');
                body[0] = static_cast<char>(r);
                body[1] = static_cast<char>(serial);
                if (n % 5 == 0)
                    hot.Keep(resource, "", serial, std::make_shared<const std::string>(std::move(body)));
                else if (n % 17 == 0)
                    hot.Forget(resource);
                else if (const HotBodies::Body found = hot.Find(resource, "", serial))
                    wrong = wrong || (*found)[0] != static_cast<char>(r) || (*found)[1] != static_cast<char>(serial);
                over = over || hot.Bytes() > budget;
            }
        });
    }
    for (std::thread& loop : loops)
        loop.join();
    EXPECT_FALSE(wrong);
    EXPECT_FALSE(over);
    EXPECT_LE(hot.Bytes(), budget);
}

} // namespace
} // namespace vp
