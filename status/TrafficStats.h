// The figures of the charts: per minute for the last hour, the requests the cache could
// answer and its hits, the bytes it served against the bytes fetched from origins, the
// connections MaximumConnection refused and the most open connections sampled. The window
// and the status page each keep one.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vp {

struct MinuteFigures {
    std::int64_t minute = 0; // minutes since the Unix epoch
    int requests = 0;        // requests the cache could answer (tunnels and refusals not counted)
    int hits = 0;            // answered from the cache
    std::int64_t bytesFromCache = 0;
    std::int64_t bytesFetched = 0; // relayed from origins
    int refused = 0;               // connections refused by MaximumConnection
    int peakOpen = 0;              // the most open connections sampled
    bool sampled = false;

    double HitRatio() const { return requests > 0 ? 100.0 * hits / requests : 0.0; }
};

class TrafficStats {
public:
    static constexpr int Minutes = 60;

    // A finished request with its result code ("TCP_HIT"), counted in the minute it ended.
    void Record(std::string_view result, std::int64_t endMs, std::int64_t bytesToClient);
    // A connection the limit refused (the engine's log line "Maximum connection reached").
    void RecordRefusal(std::int64_t ms);
    static bool IsRefusalLine(std::string_view logLine);
    // The open connections at `ms`.
    void SampleConnections(std::int64_t ms, int open);

    void AddRequest(std::int64_t ms, bool hit, std::int64_t bytesFromCache, std::int64_t bytesFetched);
    // The last hour up to the minute of `nowMs`, oldest first, one entry a minute.
    std::vector<MinuteFigures> LastHour(std::int64_t nowMs) const;
    int LastOpen() const { return lastOpen_; }

private:
    MinuteFigures& Bucket(std::int64_t ms);
    std::array<MinuteFigures, Minutes> buckets_{};
    int lastOpen_ = 0;
};

} // namespace vp
