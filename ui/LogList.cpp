/*
 * Shows a bounded log under a filter bar. AddLines stamps a batch with one arrival time and hands
 * it to LogModel, which classifies the lines and drops the oldest beyond its limit; LogFilter then
 * decides which rows the view gets. A batch that arrives while the list is hidden detaches the
 * view from the filter, and showEvent attaches it again. The view follows the newest line only if
 * it was already at the end.
 */
#include "ui/LogList.h"

#include "platform/System.h"
#include "ui/Controls.h"

#include <QApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QScrollBar>

namespace vp {

namespace {

constexpr int BarHeight = 24; // pixels, the filter row above the lines

} // namespace

int LogModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a line, and lines have no children.
    return parent.isValid() ? 0 : Count();
}

QColor LogModel::ColourOf(LogKind kind)
{
    // On black, each at least 7:1 (the chatter 5:1, so that it recedes).
    switch (kind) {
    case LogKind::Chatter:
        return QColor(0xA0, 0xA0, 0xA0);
    case LogKind::StartStop:
        return QColor(0x7F, 0xDB, 0xFF);
    case LogKind::Refusal:
        return QColor(0xFF, 0xD0, 0x40);
    case LogKind::Failure:
        return QColor(0xFF, 0x8C, 0x8C);
    case LogKind::Info:
        break;
    }
    // Info leaves the switch and ends here, as would a kind not listed above.
    return QColor(0xFF, 0xFF, 0xFF);
}

QVariant LogModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= Count())
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return Shown(index.row());
    case Qt::ForegroundRole:
        return ColourOf(Kind(index.row()));
    case Qt::ToolTipRole:
        // Adds the date and the milliseconds, which the shown line leaves out.
        return QDateTime::fromMSecsSinceEpoch(lines_[static_cast<std::size_t>(index.row())].ms)
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    default:
        return {};
    }
}

QString LogModel::Line(int k) const
{
    // There is no range check: k must lie between 0 and Count() - 1, as for Shown and Kind.
    return Latin1(lines_[static_cast<std::size_t>(k)].text);
}

QString LogModel::Shown(int k) const
{
    const Entry& e = lines_[static_cast<std::size_t>(k)];
    return QDateTime::fromMSecsSinceEpoch(e.ms).toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") +
           Latin1(e.text);
}

void LogModel::AddLines(std::vector<std::string> lines, std::int64_t ms)
{
    if (lines.empty())
        return;
    auto entry = [ms](std::string& text) {
        // The kind must be found first, because the next line moves the text away.
        const LogKind kind = KindOfLogLine(text);
        return Entry{std::move(text), ms, kind};
    };
    const int n = static_cast<int>(lines.size());
    // The batch alone fills the model, so everything held is replaced by its last limit_ lines.
    // With a limit of 1000 and 1500 new lines, the first 500 are never stored.
    if (n >= limit_) {
        beginResetModel();
        lines_.clear();
        for (auto it = lines.end() - limit_; it != lines.end(); ++it)
            lines_.push_back(entry(*it));
        endResetModel();
        return;
    }
    // Room is made first, so the count never passes the limit. With a limit of 100, 95 lines held
    // and 10 new ones, the excess is 5: rows 0 to 4 go and the new lines become rows 90 to 99. As
    // n is below limit_ here, the excess is always smaller than Count().
    const int excess = Count() + n - limit_;
    if (excess > 0) {
        beginRemoveRows(QModelIndex(), 0, excess - 1);
        lines_.erase(lines_.begin(), lines_.begin() + excess);
        endRemoveRows();
    }
    beginInsertRows(QModelIndex(), Count(), Count() + n - 1);
    for (std::string& line : lines)
        lines_.push_back(entry(line));
    endInsertRows();
}

void LogModel::Clear()
{
    beginResetModel();
    lines_.clear();
    endResetModel();
}

LogFilter::LogFilter(LogModel* source, QObject* parent) : QSortFilterProxyModel(parent), source_(source)
{
    setSourceModel(source);
    setDynamicSortFilter(true);
}

void LogFilter::SetNeedle(const QString& text)
{
    const QString needle = text.trimmed();
    // Compared after trimming, so a typed trailing space does not filter all the lines again.
    if (needle == needle_)
        return;
    needle_ = needle;
    invalidateFilter();
}

void LogFilter::SetDetails(bool shown)
{
    if (shown == details_)
        return;
    details_ = shown;
    invalidateFilter();
}

bool LogFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const
{
    // Chatter stays hidden without Details even if it holds the needle, and its text need not be
    // built.
    if (!details_ && source_->Kind(sourceRow) == LogKind::Chatter)
        return false;
    // Matches the shown text, time included, so "14:07" finds the lines of that minute.
    return needle_.isEmpty() || source_->Shown(sourceRow).contains(needle_, Qt::CaseInsensitive);
}

LogList::LogList(QWidget* parent, int limit)
    : QListView(parent), model_(new LogModel(limit, this)), filter_(new LogFilter(model_, this)),
      bar_(new QWidget(this))
{
    setModel(filter_);
    // Lets the view assume one height for all rows instead of measuring each.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);

    // The filter row keeps the desktop's colours above the black lines.
    // (every role set, so that the list's black and white do not reach it).
    QPalette desktop = QApplication::palette();
    desktop.setResolveMask(~QPalette::ResolveMask(0));
    bar_->setPalette(desktop);
    bar_->setAutoFillBackground(true);
    auto* row = new QHBoxLayout(bar_);
    row->setContentsMargins(2, 1, 2, 1);
    txtFilter = new QLineEdit(bar_);
    txtFilter->setPlaceholderText(QStringLiteral("Filter: text in the time or the line"));
    txtFilter->setClearButtonEnabled(true);
    txtFilter->setToolTip(QStringLiteral("Shows only the lines that hold this text (letter case ignored)"));
    chkDetails = new QCheckBox(QStringLiteral("&Details"), bar_);
    chkDetails->setToolTip(QStringLiteral("Also the per-socket lines: sockets opened, data sent and received, "
                                          "connections made and reused"));
    row->addWidget(txtFilter, 1);
    row->addWidget(chkDetails);
    // Keeps the lines out of the strip at the top where PlaceBar puts bar_.
    setViewportMargins(0, BarHeight, 0, 0);
    PlaceBar();

    // A new filter changes which rows exist, so the list goes to the newest match instead of
    // keeping its old position. The Details box does the same.
    connect(txtFilter, &QLineEdit::textChanged, this, [this](const QString& text) {
        filter_->SetNeedle(text);
        scrollToBottom();
    });
    connect(chkDetails, &QCheckBox::toggled, this, [this](bool ticked) {
        filter_->SetDetails(ticked);
        scrollToBottom();
    });
}

void LogList::PlaceBar()
{
    const QRect inside = contentsRect();
    bar_->setGeometry(inside.left(), inside.top(), inside.width(), BarHeight);
}

void LogList::resizeEvent(QResizeEvent* event)
{
    QListView::resizeEvent(event);
    // No layout manages bar_, so it has to be fitted by hand after each resize.
    PlaceBar();
}

QString LogList::ShownLine(int k) const
{
    // Asks filter_ and not the view's model, which is null after a batch has arrived while hidden.
    // k counts the lines that pass the filter.
    return filter_->index(k, 0).data(Qt::DisplayRole).toString();
}

QColor LogList::ShownColour(int k) const
{
    return filter_->index(k, 0).data(Qt::ForegroundRole).value<QColor>();
}

void LogList::AddLines(std::vector<std::string> lines)
{
    const std::int64_t ms = platform::UtcNowMs();
    if (!isVisible()) {
        // Not on screen: the lines go to the model alone, the view takes them when it shows.
        if (model() == filter_) {
            // Read before the model is taken away, which resets the scroll range. Later hidden
            // batches find no model attached and so keep this first answer.
            atEndWhenHidden_ = verticalScrollBar()->value() == verticalScrollBar()->maximum();
            setModel(nullptr);
        }
        model_->AddLines(std::move(lines), ms);
        return;
    }
    // Must be read before the insertion raises the maximum; afterwards a list at its end would
    // look scrolled up. A reader who has scrolled up is left there.
    const bool atEnd = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    model_->AddLines(std::move(lines), ms);
    if (atEnd)
        scrollToBottom();
}

void LogList::showEvent(QShowEvent* event)
{
    QListView::showEvent(event);
    // True only if lines arrived while the list was hidden; otherwise the view kept its model and
    // its position.
    if (model() != filter_) {
        setModel(filter_);
        if (atEndWhenHidden_)
            scrollToBottom();
    }
}

void LogList::Clear()
{
    model_->Clear();
}

} // namespace vp
