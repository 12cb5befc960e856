#include "ui/TrafficCharts.h"

#include "ui/Controls.h"
#include "ui/Twips.h"

#include <QBarSeries>
#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QGraphicsLayout>
#include <QLineSeries>
#include <QPen>
#include <QValueAxis>
#include <algorithm>

namespace vp {

namespace {

constexpr std::int64_t MinuteMs = 60000;

const QColor CacheGreen(0x2E, 0xA0, 0x43);
const QColor FetchOrange(0xF0, 0x8C, 0x00);
const QColor RatioBlue(0x1F, 0x5F, 0xBF);
const QColor LimitRed(0xD0, 0x20, 0x20);
const QColor RefusedPurple(0x90, 0x40, 0xB0);

struct ByteUnit {
    double size;
    const char* name;
};

ByteUnit UnitFor(std::int64_t largest)
{
    static constexpr ByteUnit units[] = {{1.0, "bytes"}, {1024.0, "KiB"}, {1048576.0, "MiB"}, {1073741824.0, "GiB"}};
    for (const ByteUnit& u : units)
        if (static_cast<double>(largest) / u.size < 10000.0)
            return u;
    return units[3];
}

QString BytesText(std::int64_t bytes)
{
    const ByteUnit u = UnitFor(bytes / 10);
    if (u.size == 1.0)
        return QStringLiteral("%1 bytes").arg(bytes);
    return QStringLiteral("%1 %2").arg(static_cast<double>(bytes) / u.size, 0, 'f', 1).arg(QString::fromLatin1(u.name));
}

// A nice upper end for an axis showing values up to `largest`.
double AxisTop(double largest)
{
    if (largest <= 0)
        return 1;
    double step = 1;
    while (step * 10 < largest)
        step *= 10;
    for (double k : {1.0, 2.0, 5.0, 10.0})
        if (k * step >= largest * 1.05)
            return k * step;
    return largest * 1.1;
}

// The same for a count: even, so that the middle tick is a whole number too.
double CountAxisTop(int largest)
{
    const double top = AxisTop(largest);
    return top < 2 ? 2 : (static_cast<long long>(top) % 2 == 0 ? top : top + 1);
}

QChart* MakeChart(const char* title)
{
    auto* chart = new QChart();
    chart->setTitle(QString::fromLatin1(title));
    QFont font = SmallFont(7.5);
    font.setBold(true);
    chart->setTitleFont(font);
    chart->legend()->setAlignment(Qt::AlignBottom);
    chart->legend()->setFont(SmallFont(6.75));
    chart->setMargins(QMargins(2, 2, 2, 2));
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    chart->setBackgroundRoundness(0);
    chart->setAnimationOptions(QChart::NoAnimation);
    return chart;
}

QCategoryAxis* MakeMinuteAxis()
{
    auto* axis = new QCategoryAxis();
    axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    axis->setRange(-0.5, TrafficStats::Minutes - 0.5);
    axis->setStartValue(-0.5);
    axis->setLabelsFont(SmallFont(6.75));
    axis->setGridLineVisible(false);
    return axis;
}

QValueAxis* MakeValueAxis(const QString& title, const QColor& colour)
{
    auto* axis = new QValueAxis();
    // Named in the chart's title and legend: a title beside the axis would take the room
    // of its labels.
    axis->setTitleText(title);
    axis->setTitleVisible(false);
    axis->setLabelsFont(SmallFont(6.75));
    axis->setLabelsColor(colour);
    axis->setLabelFormat(QStringLiteral("%g"));
    axis->setTickCount(3);
    axis->setTruncateLabels(false);
    return axis;
}

QChartView* MakeView(QWidget* parent, QChart* chart)
{
    auto* view = new QChartView(chart, parent);
    view->setRenderHint(QPainter::Antialiasing);
    view->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    return view;
}

} // namespace

// --- the charts -----------------------------------------------------------------------

ChartsFrame::ChartsFrame(QWidget* parent) : QGroupBox(QStringLiteral("Traffic, per minute for the last hour"), parent)
{
    // The cache: bytes from the cache against bytes fetched (bars), the hit ratio (line).
    cacheChart_ = MakeChart("Cache: bytes per minute (left), hit ratio % (right)");
    setFromCache = new QBarSet(QStringLiteral("served from the cache"));
    setFromCache->setColor(CacheGreen);
    setFromCache->setBorderColor(CacheGreen);
    setFetched = new QBarSet(QStringLiteral("fetched from origins"));
    setFetched->setColor(FetchOrange);
    setFetched->setBorderColor(FetchOrange);
    auto* bytes = new QBarSeries();
    bytes->append(setFromCache);
    bytes->append(setFetched);
    bytes->setBarWidth(0.9);
    lineHitRatio = new QLineSeries();
    lineHitRatio->setName(QStringLiteral("hit ratio %"));
    lineHitRatio->setPen(QPen(RatioBlue, 2));
    lineHitRatio->setPointsVisible(true);
    cacheChart_->addSeries(bytes);
    cacheChart_->addSeries(lineHitRatio);
    cacheMinutes_ = MakeMinuteAxis();
    bytesAxis_ = MakeValueAxis(QStringLiteral("bytes"), QColor(0x40, 0x40, 0x40));
    ratioAxis_ = MakeValueAxis(QStringLiteral("hit ratio %"), RatioBlue);
    ratioAxis_->setRange(0, 100);
    cacheChart_->addAxis(cacheMinutes_, Qt::AlignBottom);
    cacheChart_->addAxis(bytesAxis_, Qt::AlignLeft);
    cacheChart_->addAxis(ratioAxis_, Qt::AlignRight);
    bytes->attachAxis(cacheMinutes_);
    bytes->attachAxis(bytesAxis_);
    lineHitRatio->attachAxis(cacheMinutes_);
    lineHitRatio->attachAxis(ratioAxis_);

    // The connections: open (peak of the minute) and the limit (lines), refused (bars).
    connectionChart_ = MakeChart("Connections: open and the limit (left), refused per minute (right)");
    setRefused = new QBarSet(QStringLiteral("refused by the limit"));
    setRefused->setColor(RefusedPurple);
    setRefused->setBorderColor(RefusedPurple);
    auto* refused = new QBarSeries();
    refused->append(setRefused);
    refused->setBarWidth(0.8);
    lineOpen = new QLineSeries();
    lineOpen->setName(QStringLiteral("open connections"));
    lineOpen->setPen(QPen(RatioBlue, 2));
    lineOpen->setPointsVisible(true);
    lineLimit = new QLineSeries();
    lineLimit->setName(QStringLiteral("MaximumConnection"));
    lineLimit->setPen(QPen(LimitRed, 2, Qt::DashLine));
    connectionChart_->addSeries(refused);
    connectionChart_->addSeries(lineOpen);
    connectionChart_->addSeries(lineLimit);
    connectionMinutes_ = MakeMinuteAxis();
    openAxis_ = MakeValueAxis(QStringLiteral("connections"), RatioBlue);
    refusedAxis_ = MakeValueAxis(QStringLiteral("refused"), RefusedPurple);
    connectionChart_->addAxis(connectionMinutes_, Qt::AlignBottom);
    connectionChart_->addAxis(openAxis_, Qt::AlignLeft);
    connectionChart_->addAxis(refusedAxis_, Qt::AlignRight);
    refused->attachAxis(connectionMinutes_);
    refused->attachAxis(refusedAxis_);
    lineOpen->attachAxis(connectionMinutes_);
    lineOpen->attachAxis(openAxis_);
    lineLimit->attachAxis(connectionMinutes_);
    lineLimit->attachAxis(openAxis_);

    viewCache = MakeView(this, cacheChart_);
    viewConnections = MakeView(this, connectionChart_);
    lblSummary = MakeLabel(this, "", 120, 210, 6000, 600);
    lblSummary->setWordWrap(true);
    lblSummary->setFont(SmallFont(7.5));
    Show(TrafficStats{}, QDateTime::currentMSecsSinceEpoch(), 0);
    FollowPalette();
    Layout();
}

double ChartsFrame::OpenAxisTop() const
{
    return openAxis_->max();
}

void ChartsFrame::FollowPalette()
{
    // The charts are drawn on the palette's Base with its Text, as the other lists are; the
    // series keep their colours, each readable on light and dark alike.
    const QPalette p = palette();
    const QColor base = p.color(QPalette::Active, QPalette::Base);
    const QColor text = p.color(QPalette::Active, QPalette::Text);
    const QColor grid = p.color(QPalette::Active, QPalette::Mid);
    for (QChart* chart : {cacheChart_, connectionChart_}) {
        chart->setBackgroundBrush(base);
        chart->setBackgroundPen(Qt::NoPen);
        chart->setTitleBrush(text);
        chart->legend()->setLabelColor(text);
        for (QAbstractAxis* axis : chart->axes()) {
            axis->setLinePenColor(grid);
            axis->setGridLineColor(grid);
            // The scales of a series in its colour, lighter on a dark base.
            const bool dark = TextOn(base) != QColor(0, 0, 0);
            const QColor own = axis == ratioAxis_ || axis == openAxis_ ? RatioBlue
                               : axis == refusedAxis_                  ? RefusedPurple
                                                                       : text;
            axis->setLabelsColor(dark && own != text ? own.lighter(170) : own);
        }
    }
}

void ChartsFrame::changeEvent(QEvent* event)
{
    QGroupBox::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        FollowPalette();
}

void ChartsFrame::Label(std::int64_t nowMs)
{
    const std::int64_t minute = nowMs / MinuteMs;
    if (minute == labelledMinute_)
        return;
    labelledMinute_ = minute;
    for (QCategoryAxis* axis : {cacheMinutes_, connectionMinutes_}) {
        for (const QString& label : axis->categoriesLabels())
            axis->remove(label);
        for (int k = 0; k < TrafficStats::Minutes; k += 15) {
            const std::int64_t at = (minute - (TrafficStats::Minutes - 1) + k) * MinuteMs;
            axis->append(QDateTime::fromMSecsSinceEpoch(at).toString(QStringLiteral("HH:mm")), k);
        }
        axis->append(QStringLiteral("now"), TrafficStats::Minutes - 1);
    }
}

void ChartsFrame::Show(const TrafficStats& stats, std::int64_t nowMs, int maximumConnection)
{
    const std::vector<MinuteFigures> hour = stats.LastHour(nowMs);
    std::int64_t largestBytes = 0;
    int largestOpen = 0, largestRefused = 0, refusedInHour = 0;
    for (const MinuteFigures& m : hour) {
        largestBytes = std::max({largestBytes, m.bytesFromCache, m.bytesFetched});
        largestOpen = std::max(largestOpen, m.peakOpen);
        largestRefused = std::max(largestRefused, m.refused);
        refusedInHour += m.refused;
    }
    const ByteUnit unit = UnitFor(largestBytes);
    QList<qreal> fromCache, fetched, refused;
    QList<QPointF> ratio, open;
    for (int k = 0; k < static_cast<int>(hour.size()); ++k) {
        const MinuteFigures& m = hour[static_cast<std::size_t>(k)];
        fromCache << static_cast<double>(m.bytesFromCache) / unit.size;
        fetched << static_cast<double>(m.bytesFetched) / unit.size;
        refused << m.refused;
        if (m.requests > 0)
            ratio << QPointF(k, m.HitRatio());
        if (m.sampled)
            open << QPointF(k, m.peakOpen);
    }
    setFromCache->remove(0, setFromCache->count());
    setFromCache->append(fromCache);
    setFetched->remove(0, setFetched->count());
    setFetched->append(fetched);
    setRefused->remove(0, setRefused->count());
    setRefused->append(refused);
    lineHitRatio->replace(ratio);
    lineOpen->replace(open);
    lineLimit->replace(
        QList<QPointF>{QPointF(-0.5, maximumConnection), QPointF(TrafficStats::Minutes - 0.5, maximumConnection)});
    bytesAxis_->setTitleText(QString::fromLatin1(unit.name) + QStringLiteral(" per minute"));
    cacheChart_->setTitle(
        QStringLiteral("Cache: %1 per minute (left), hit ratio % (right)").arg(QString::fromLatin1(unit.name)));
    bytesAxis_->setRange(0, AxisTop(static_cast<double>(largestBytes) / unit.size));
    // Scaled to the connections that were open: the limit is drawn only when it is near them
    // (a limit of 10,000 would leave a few connections on the zero line).
    const bool limitInView = maximumConnection <= 2 * std::max(largestOpen, 1);
    openAxis_->setRange(0, CountAxisTop(limitInView ? std::max(largestOpen, maximumConnection) : largestOpen));
    refusedAxis_->setRange(0, CountAxisTop(std::max(1, largestRefused)));
    Label(nowMs);

    const MinuteFigures& current = hour.back();
    lblSummary->setText(
        QStringLiteral("This minute: %1 requests, hit ratio %2 %, %3 from the cache, %4 fetched.\nOpen connections "
                       "now %5, peak this hour %6 of MaximumConnection %7; refused by the limit this hour: %8.")
            .arg(current.requests)
            .arg(current.HitRatio(), 0, 'f', 0)
            .arg(BytesText(current.bytesFromCache), BytesText(current.bytesFetched))
            .arg(stats.LastOpen())
            .arg(largestOpen)
            .arg(maximumConnection)
            .arg(refusedInHour));
}

void ChartsFrame::resizeEvent(QResizeEvent* event)
{
    QGroupBox::resizeEvent(event);
    Layout();
}

void ChartsFrame::Layout()
{
    const int W = Twips(width());
    const int H = Twips(height());
    const int inner = std::max(0, W - 240);
    Place(lblSummary, 120, 210, inner, 600);
    const int top = 210 + 600 + 30;
    const int each = std::max(0, (H - top - 120 - 60) / 2);
    Place(viewCache, 120, top, inner, each);
    Place(viewConnections, 120, top + each + 60, inner, each);
}

} // namespace vp
