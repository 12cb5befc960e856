// The window's counters, added to by several engine loops at once.
#include "engine/EngineView.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace vp {
namespace {

TEST(Counters, AddsFromManyThreadsAtOnceAreAllCountedWhileTheWindowReadsAndClears)
{
    constexpr int Threads = 4;
    constexpr int Adds = 20000;
    Counters counters;
    counters.CacheFoundCount = 5;
    std::atomic<bool> done{false};
    std::vector<std::thread> loops;
    for (int t = 0; t < Threads; ++t)
        loops.emplace_back([&] {
            for (int k = 0; k < Adds; ++k) {
                counters.RequestCount++;
                if (k % 4 == 0)
                    ++counters.CacheHitCount;
            }
        });
    // The window: snapshots never go back, and clearing one counter leaves the others alone.
    std::thread window([&] {
        std::int32_t last = 0;
        do { // at least once, however soon the loops are done
            const Counters seen = counters;
            EXPECT_GE(seen.RequestCount.Value(), last);
            last = seen.RequestCount;
            counters.CacheFoundCount = 0;
        } while (!done.load());
    });
    for (std::thread& t : loops)
        t.join();
    done = true;
    window.join();
    EXPECT_EQ(counters.RequestCount, Threads * Adds);
    EXPECT_EQ(counters.CacheHitCount, Threads * Adds / 4);
    EXPECT_EQ(counters.CacheFoundCount, 0);
    EXPECT_EQ(counters.HeadRequestCount, 0);
}

} // namespace
} // namespace vp
