// The "Charts" tab: per minute for the last hour, the cache's hit ratio with the bytes it
// served against the bytes fetched from origins, and the open connections against
// MaximumConnection with the connections the limit refused. The figures are gathered from
// the finished requests, the log lines and a sample of the open connections each second;
// the charts are redrawn only while they are on screen.
#pragma once

#include "engine/Transaction.h"

#include <QGroupBox>
#include <QLabel>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

QT_BEGIN_NAMESPACE
class QBarSet;
class QBarSeries;
class QCategoryAxis;
class QChart;
class QChartView;
class QLineSeries;
class QValueAxis;
QT_END_NAMESPACE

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

    // A finished request, counted in the minute it ended.
    void Record(const Transaction& t);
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

class ChartsFrame : public QGroupBox {
    Q_OBJECT
public:
    explicit ChartsFrame(QWidget* parent);

    // Redraws both charts from `stats` at `nowMs` with the limit `maximumConnection`.
    void Show(const TrafficStats& stats, std::int64_t nowMs, int maximumConnection);

    QChartView* viewCache;
    QChartView* viewConnections;
    QLabel* lblSummary;
    // The series, for the tests: values indexed by minute, the newest last.
    QBarSet* setFromCache;
    QBarSet* setFetched;
    QLineSeries* lineHitRatio;
    QLineSeries* lineOpen;
    QLineSeries* lineLimit;
    QBarSet* setRefused;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Layout();
    void Label(std::int64_t nowMs);

    QChart* cacheChart_;
    QChart* connectionChart_;
    QCategoryAxis* cacheMinutes_;
    QCategoryAxis* connectionMinutes_;
    QValueAxis* bytesAxis_;
    QValueAxis* ratioAxis_;
    QValueAxis* openAxis_;
    QValueAxis* refusedAxis_;
    std::int64_t labelledMinute_ = -1;
};

} // namespace vp
