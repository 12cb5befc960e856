// The "Charts" tab: per minute for the last hour, the cache's hit ratio with the bytes it
// served against the bytes fetched from origins, and the open connections against
// MaximumConnection with the connections the limit refused. The figures are gathered from
// the finished requests, the log lines and a sample of the open connections each second;
// the charts are redrawn only while they are on screen.
#pragma once

#include "engine/Transaction.h"
#include "status/TrafficStats.h"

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

class ChartsFrame : public QGroupBox {
    Q_OBJECT
public:
    explicit ChartsFrame(QWidget* parent);

    // Redraws both charts from `stats` at `nowMs` with the limit `maximumConnection`.
    void Show(const TrafficStats& stats, std::int64_t nowMs, int maximumConnection);
    // The top of the connections' scale.
    double OpenAxisTop() const;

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
    void changeEvent(QEvent* event) override;

private:
    void Layout();
    void FollowPalette();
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
