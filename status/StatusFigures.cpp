/*
 * Collects the figures of finished requests, connections and the cache under one mutex and hands
 * them out as a copy. Record updates totals, minutes, histogram and recent list in one locked
 * step, so a copy never holds half a request.
 */
#include "status/StatusFigures.h"

namespace vp {

std::string RefusalOf(std::string_view decision)
{
    constexpr std::string_view Refused = "refused: ";
    if (decision.substr(0, Refused.size()) != Refused)
        return {};
    std::string_view reason = decision.substr(Refused.size());
    // "connection limit (5)" is cut to "connection limit " and the loop below drops the blank;
    // with neither colon nor parenthesis the whole reason stays.
    reason = reason.substr(0, reason.find_first_of(":("));
    while (!reason.empty() && reason.back() == ' ')
        reason.remove_suffix(1);
    return std::string(reason);
}

void StatusFigures::SetStarted(std::int64_t ms)
{
    const std::lock_guard<std::mutex> hold(lock_);
    figures_.startedMs = ms;
}

void StatusFigures::Record(RecentRequest request, std::string_view refusal)
{
    std::size_t bucket = 0;
    const double seconds = static_cast<double>(request.durationMs) / 1000.0;
    // Bounds are inclusive: 25 ms lands in bucket 1, and 30 s passes all six bounds into the extra
    // last bucket.
    while (bucket < DurationBounds.size() && seconds > DurationBounds[bucket])
        ++bucket;
    const std::lock_guard<std::mutex> hold(lock_);
    FigureCopy& f = figures_;
    ++f.results[request.result];
    if (!refusal.empty())
        ++f.refusals[std::string(refusal)];
    if (refusal == "connection limit")
        f.minutes.RecordRefusal(request.endMs);
    f.minutes.Record(request.result, request.endMs, request.bytes);
    f.bytesOut += request.bytes;
    if (request.result == "TCP_MISS" || request.result == "TCP_REFRESH_MODIFIED")
        f.bytesIn += request.bytes;
    ++f.durationCounts[bucket];
    f.durationSum += seconds;
    // Moved only here, since the lines above still read the request.
    f.recent.push_back(std::move(request));
    if (f.recent.size() > RecentLimit)
        f.recent.pop_front();
}

void StatusFigures::SampleConnections(std::int64_t ms, int open)
{
    const std::lock_guard<std::mutex> hold(lock_);
    figures_.minutes.SampleConnections(ms, open);
}

void StatusFigures::SetCache(const CacheSummary& cache)
{
    const std::lock_guard<std::mutex> hold(lock_);
    figures_.cache = cache;
}

FigureCopy StatusFigures::Copy() const
{
    FigureCopy copy;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        copy = figures_;
    }
    // These two counters live outside the lock, so they may be slightly newer than the rest.
    copy.originsOpened = originsOpened_.load(std::memory_order_relaxed);
    copy.originsIdle = originsIdle_.load(std::memory_order_relaxed);
    return copy;
}

} // namespace vp
