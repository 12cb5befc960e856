// The figures the status page and the metrics show beyond the window's counters: the last
// requests, the minutes of the last hour, the results, bytes, refusals and durations of
// every finished request, and the origin connections. Every engine loop adds to them while
// a status answer reads them, so they are one record under one lock, held only to add or
// to copy; what is read is a copy, built into an answer with no lock held.
#pragma once

#include "status/TrafficStats.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vp {

// One finished request as the status page lists it: only what the window's Requests tab
// shows in its table, never a header.
struct RecentRequest {
    std::int64_t endMs = 0;
    std::int64_t durationMs = 0;
    std::string client;
    std::string method;
    std::string url; // without user information
    int status = 0;
    std::string result;   // "TCP_HIT", "TCP_MISS_ABORTED"
    std::string decision; // the cache's decision in words
    std::int64_t bytes = 0;
};

// The upper bounds, in seconds, of the request-duration histogram's buckets (+Inf besides).
inline constexpr std::array<double, 6> DurationBounds = {0.005, 0.025, 0.1, 0.5, 2.5, 10.0};

// What the cache held when it was last counted.
struct CacheSummary {
    bool present = false; // the proxy runs with a cache
    std::int64_t copies = 0;
    std::int64_t bytes = 0;
    std::int64_t limitBytes = 0;
    std::int64_t oldestMs = 0; // Date_Stored of the oldest and newest copy, 0 when none
    std::int64_t newestMs = 0;
    std::int64_t takenMs = 0;
};

// A copy of everything at one moment.
struct FigureCopy {
    std::int64_t startedMs = 0;
    std::deque<RecentRequest> recent; // oldest first
    TrafficStats minutes;
    std::map<std::string, std::int64_t> results;                          // by result code
    std::map<std::string, std::int64_t> refusals;                         // by reason
    std::int64_t bytesOut = 0;                                            // to clients
    std::int64_t bytesIn = 0;                                             // of answers fetched from origins
    std::array<std::int64_t, DurationBounds.size() + 1> durationCounts{}; // per bucket, not cumulative
    double durationSum = 0;
    std::int64_t originsOpened = 0;
    std::int64_t originsIdle = 0;
    std::optional<CacheSummary> cache;
};

// The reason of a refused request by the cache's decision the engine noted for it
// ("refused: not admitted: 10.1.2.3 is ..." gives "not admitted"): the words before the first
// colon or parenthesis; empty for a request that was not refused.
std::string RefusalOf(std::string_view decision);

class StatusFigures {
public:
    static constexpr std::size_t RecentLimit = 100;

    void SetStarted(std::int64_t ms);
    // A finished request. `refusal` is the reason a refused one was refused for, as a short
    // name ("not admitted", "connection limit": a refusal by MaximumConnection); empty when
    // it was not refused.
    void Record(RecentRequest request, std::string_view refusal);
    void SampleConnections(std::int64_t ms, int open);
    void OriginOpened() { originsOpened_.fetch_add(1, std::memory_order_relaxed); }
    // A loop's idle origin connections changed by `delta`.
    void AddIdleOrigins(int delta) { originsIdle_.fetch_add(delta, std::memory_order_relaxed); }
    void SetCache(const CacheSummary& cache);

    FigureCopy Copy() const;

private:
    mutable std::mutex lock_;
    FigureCopy figures_;
    std::atomic<std::int64_t> originsOpened_{0};
    std::atomic<std::int64_t> originsIdle_{0};
};

} // namespace vp
