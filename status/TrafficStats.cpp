#include "status/TrafficStats.h"

#include <algorithm>

namespace vp {

namespace {

constexpr std::int64_t MinuteMs = 60000;

} // namespace

MinuteFigures& TrafficStats::Bucket(std::int64_t ms)
{
    const std::int64_t minute = std::max<std::int64_t>(0, ms) / MinuteMs;
    MinuteFigures& b = buckets_[static_cast<std::size_t>(minute % Minutes)];
    if (b.minute != minute) {
        b = MinuteFigures{};
        b.minute = minute;
    }
    return b;
}

void TrafficStats::AddRequest(std::int64_t ms, bool hit, std::int64_t bytesFromCache, std::int64_t bytesFetched)
{
    MinuteFigures& b = Bucket(ms);
    ++b.requests;
    if (hit)
        ++b.hits;
    b.bytesFromCache += bytesFromCache;
    b.bytesFetched += bytesFetched;
}

void TrafficStats::Record(std::string_view result, std::int64_t endMs, std::int64_t bytesToClient)
{
    const std::string_view r = result;
    if (r == "TCP_TUNNEL" || r == "TCP_DENIED")
        return; // the cache never has a part in these
    const bool hit = r == "TCP_HIT" || r == "TCP_REFRESH_UNMODIFIED";
    const bool fetched = r == "TCP_MISS" || r == "TCP_REFRESH_MODIFIED";
    AddRequest(endMs, hit, hit ? bytesToClient : 0, fetched ? bytesToClient : 0);
}

bool TrafficStats::IsRefusalLine(std::string_view logLine)
{
    static constexpr std::string_view Refusal = "Maximum connection reached";
    return logLine.size() >= Refusal.size() && logLine.compare(0, Refusal.size(), Refusal) == 0;
}

void TrafficStats::RecordRefusal(std::int64_t ms)
{
    ++Bucket(ms).refused;
}

void TrafficStats::SampleConnections(std::int64_t ms, int open)
{
    MinuteFigures& b = Bucket(ms);
    b.peakOpen = b.sampled ? std::max(b.peakOpen, open) : open;
    b.sampled = true;
    lastOpen_ = open;
}

std::vector<MinuteFigures> TrafficStats::LastHour(std::int64_t nowMs) const
{
    const std::int64_t now = std::max<std::int64_t>(0, nowMs) / MinuteMs;
    std::vector<MinuteFigures> out;
    out.reserve(Minutes);
    for (std::int64_t m = now - Minutes + 1; m <= now; ++m) {
        const MinuteFigures& b = buckets_[static_cast<std::size_t>(((m % Minutes) + Minutes) % Minutes)];
        if (m >= 0 && b.minute == m && (b.requests > 0 || b.refused > 0 || b.sampled)) {
            out.push_back(b);
        } else {
            MinuteFigures empty;
            empty.minute = m;
            out.push_back(empty);
        }
    }
    return out;
}

} // namespace vp
