/*
 * Shows the cache index as a sortable, filterable table and lets the user purge or revalidate the
 * selected entry. A refresh turns the stored rows, together with the length of their body files
 * and one common time, into entries that the model holds; the proxy sorts and filters them, and
 * the view shows the proxy. Row numbers of the view therefore have to be mapped back to the model
 * before an entry is read. Each refresh replaces all entries, so the actions copy what they need
 * from the selected entry before they cause one. Totals and button states are not bound to the
 * model and are brought up to date by explicit calls after a change.
 */
#include "ui/CacheList.h"

#include "http/Text.h"
#include "platform/System.h"
#include "ui/Controls.h"
#include "ui/Twips.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <array>
#include <limits>

namespace vp {

namespace {

// Gives the two largest units and cuts off the rest: 552 is "9 min 12 s", 7380 is "2 h 3 min",
// 90000 is "1 d 1 h". Callers pass the amount without its sign, since a negative one would end in
// the seconds branch.
std::string Duration(std::int64_t seconds)
{
    if (seconds < 60)
        return ToDecimal(seconds) + " s";
    if (seconds < 3600)
        return ToDecimal(seconds / 60) + " min " + ToDecimal(seconds % 60) + " s";
    if (seconds < 86400)
        return ToDecimal(seconds / 3600) + " h " + ToDecimal(seconds % 3600 / 60) + " min";
    return ToDecimal(seconds / 86400) + " d " + ToDecimal(seconds % 86400 / 3600) + " h";
}

// An absent, unset or zero date becomes an empty cell instead of a date near the epoch. Other
// values are shown in local time, which is what fromSecsSinceEpoch yields by default.
QString DateText(DateTime value, bool exists = true)
{
    if (!exists || value == UnsetDate || value == ZeroDate)
        return {};
    return QDateTime::fromSecsSinceEpoch(value.seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Shared by the constructor and Layout(), which takes this width off the room for the filter box.
constexpr int TotalsWidth = 4200; // twips

// Backgrounds of the verdict label: Fresh for a validated copy, Gone for a stale one and for a
// complete purge, Unsure for other results, Neutral before and during a check.
const QColor Fresh(0xC0, 0xFF, 0xC0);
const QColor Unsure(0xFF, 0xE0, 0x90);
const QColor Gone(0xFF, 0xC0, 0xC0);
const QColor Neutral(0xF0, 0xF0, 0xF0);

} // namespace

// max-age takes precedence over Expires, and a max-age of 0 counts as a limit while a negative one
// means none was stored. With max-age 600 and an age of 48 s, 552 s are left. Without either limit
// hasLimit stays false and leftSeconds has no meaning.
CacheEntry MakeCacheEntry(CacheRow row, std::int64_t fileBytes, DateTime now)
{
    CacheEntry e;
    const std::int64_t age = AgeSeconds(row.Date_Stored, now);
    if (row.CC_Max_Age >= 0) {
        e.hasLimit = true;
        e.leftSeconds = row.CC_Max_Age - age;
    } else if (row.Expires_Exist) {
        e.hasLimit = true;
        // The order of the arguments is the reverse of the age above: this counts from now to
        // Expires, so a date already passed gives a negative number.
        e.leftSeconds = AgeSeconds(now, row.Expires);
    }
    // The row is moved only after its dates and limits have been read above.
    e.row = std::move(row);
    e.fileBytes = fileBytes;
    return e;
}

std::string FreshnessLeftText(const CacheEntry& e)
{
    if (!e.hasLimit)
        return "no expiry stored";
    // The same test as in MakeCacheEntry, so the text names the limit that leftSeconds was
    // computed from.
    const std::string what = e.row.CC_Max_Age >= 0 ? "max-age " + ToDecimal(e.row.CC_Max_Age) : "Expires";
    // Exactly 0 still reads as "0 s left"; from -1 on the text says "passed 1 s ago".
    if (e.leftSeconds >= 0)
        return what + ": " + Duration(e.leftSeconds) + " left";
    return what + " passed " + Duration(-e.leftSeconds) + " ago";
}

// --- the model ------------------------------------------------------------------------

int CacheModel::rowCount(const QModelIndex& parent) const
{
    // A table has no child rows, so a valid parent, which is a cell, has to report none.
    return parent.isValid() ? 0 : Count();
}

int CacheModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString CacheModel::CellText(const CacheEntry& e, int column)
{
    switch (column) {
    case ColResource:
        return Latin1(UrlOf(e.row.Resource));
    case ColSize:
        return e.fileBytes < 0 ? QStringLiteral("missing") : SizeText(e.fileBytes);
    case ColStored:
        return DateText(e.row.Date_Stored);
    case ColLastModified:
        return DateText(e.row.Last_Modifided, e.row.Last_Modifided_Exist);
    case ColETag:
        return Latin1(e.row.ETag);
    case ColLeft:
        return Latin1(FreshnessLeftText(e));
    case ColFile:
        return Latin1(e.row.FullPath());
    case ColVariant: {
        // The request fields a variant was stored for, one after the other.
        std::string text = e.row.Vary_Values;
        // The search goes on from the place just replaced, where "; " now stands, so it finds the
        // next line break and the loop ends. "a\nb" becomes "a; b".
        for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at))
            text.replace(at, 1, "; ");
        return Latin1(text);
    }
    default:
        return {};
    }
}

QVariant CacheModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= Count())
        return {};
    const CacheEntry& e = At(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return CellText(e, index.column());
    case Qt::ToolTipRole:
        if (index.column() == ColSize)
            return e.fileBytes < 0 ? QStringLiteral("The body file is missing") : ExactBytes(e.fileBytes);
        // These columns hold long texts that the grid may shorten in the middle, so the tooltip
        // gives them in full.
        return index.column() == ColResource || index.column() == ColFile || index.column() == ColVariant
                   ? CellText(e, index.column())
                   : QVariant();
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(index.column() == ColSize ? Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter)
                                                             : Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    // Sizes, dates and remaining times sort as numbers, because their texts would put "10 min"
    // before "9 min". A missing file has -1 and so comes before an empty one.
    case SortRole:
        switch (index.column()) {
        case ColSize:
            return QVariant::fromValue<qlonglong>(e.fileBytes);
        case ColStored:
            return QVariant::fromValue<qlonglong>(e.row.Date_Stored.seconds);
        case ColLastModified:
            // Entries without the date get the smallest number and come first in ascending order.
            return QVariant::fromValue<qlonglong>(e.row.Last_Modifided_Exist ? e.row.Last_Modifided.seconds
                                                                             : std::numeric_limits<qlonglong>::min());
        case ColLeft:
            // No limit counts as the longest time left, so these entries come last in ascending
            // order.
            return QVariant::fromValue<qlonglong>(e.hasLimit ? e.leftSeconds : std::numeric_limits<qlonglong>::max());
        case ColResource: // the variants of a resource in the order of their fields
            // The separator is lower than any printable character, so the variants of "a/b" stay
            // together ahead of "a/b/c".
            return Latin1(e.row.Resource + '\x01' + e.row.Vary_Values);
        default:
            return CellText(e, index.column());
        }
    default:
        return {};
    }
}

QVariant CacheModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // The captions are looked up by column number and must keep the order of the Column enum.
    static const std::array<const char*, ColumnCount> captions = {
        "Resource", "Size", "Stored", "Last modified", "ETag", "Expires / max-age left", "Local file", "Variant"};
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(captions[static_cast<std::size_t>(section)])
                                                 : QVariant();
}

// The reset makes the proxy and the view drop their old indexes and the selection. References from
// At() and pointers from CacheFrame::Selected() are invalid afterwards.
void CacheModel::SetEntries(std::vector<CacheEntry> entries)
{
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
}

bool CacheModel::Matches(int row, std::string_view needle) const
{
    const CacheEntry& e = At(row);
    auto holds = [needle](std::string_view text) { return IFind(text, needle) != std::string_view::npos; };
    return holds(e.row.Resource) || holds(e.row.ETag) || holds(e.row.Content_Type) || holds(e.row.FullPath()) ||
           holds(e.row.Vary_Values);
}

CacheFilter::CacheFilter(CacheModel* source, QObject* parent) : QSortFilterProxyModel(parent), source_(source)
{
    setSourceModel(source);
    // Without this the proxy would compare the display texts.
    setSortRole(CacheModel::SortRole);
    setDynamicSortFilter(true);
}

// Blanks around the text are dropped first, so typing a trailing blank leaves the needle as it was
// and causes no new filtering.
void CacheFilter::SetNeedle(const QString& text)
{
    const std::string needle = Latin1(text.trimmed());
    if (needle == needle_)
        return;
    needle_ = needle;
    invalidateFilter();
}

// An empty needle lets every row through.
bool CacheFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const
{
    return needle_.empty() || source_->Matches(sourceRow, needle_);
}

// --- the frame ------------------------------------------------------------------------

CacheFrame::CacheFrame(QWidget* parent, CacheStore* cache, const Settings& settings)
    : QGroupBox(QStringLiteral("Cache Index"), parent), cache_(cache), model_(new CacheModel(this)),
      filter_(new CacheFilter(model_, this))
{
    // revalidation_ stays null without a cache, which is why its users test it first.
    if (cache_)
        revalidation_ = std::make_unique<Revalidation>(*cache_, settings);
    lblFilter = MakeLabel(this, "Filter", 120, 255, 450, 255);
    txtFilter = MakeText(this, 570, 210, 3000, 285);
    txtFilter->setPlaceholderText(QStringLiteral("text in the resource, ETag, type, file or variant"));
    txtFilter->setClearButtonEnabled(true);
    lblTotals = MakeLabel(this, "", 3600, 255, TotalsWidth, 255);
    lblTotals->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    grdCache = new QTableView(this);
    // The view gets its selection model here, so the connection to selectionChanged further down
    // must come after this line.
    grdCache->setModel(filter_);
    grdCache->setSelectionBehavior(QAbstractItemView::SelectRows);
    grdCache->setSelectionMode(QAbstractItemView::SingleSelection);
    grdCache->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grdCache->setWordWrap(false);
    grdCache->setTextElideMode(Qt::ElideMiddle);
    grdCache->verticalHeader()->hide();
    grdCache->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grdCache->verticalHeader()->setDefaultSectionSize(Px(240));
    grdCache->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    grdCache->horizontalHeader()->setHighlightSections(false);
    grdCache->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    grdCache->horizontalHeader()->setSortIndicatorShown(true);
    grdCache->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    grdCache->setSortingEnabled(true);
    grdCache->sortByColumn(CacheModel::ColResource, Qt::AscendingOrder);
    SetBoxBackground(grdCache, BoxBase());

    // The top of 0 is provisional for the buttons and the verdict; Layout() moves them below the
    // grid.
    cmdPurge = MakeButton(this, "&Purge", 120, 0, 1035, 345);
    cmdRevalidate = MakeButton(this, "Re&validate now", 1215, 0, 1500, 345);
    cmdRefresh = MakeButton(this, "Re&fresh", 2775, 0, 1035, 345);
    lblVerdict = MakeLabel(this, "", 120, 0, 6000, 450);
    lblVerdict->setWordWrap(true);
    lblVerdict->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblVerdict->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    SetBackground(lblVerdict, Neutral);

    connect(txtFilter, &QLineEdit::textChanged, this, [this](const QString& text) {
        filter_->SetNeedle(text);
        ShowTotals();
        UpdateButtons();
    });
    connect(grdCache->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateButtons(); });
    connect(cmdPurge, &QPushButton::clicked, this, [this] { cmdPurge_Click(); });
    mnuCache = new QMenu(QStringLiteral("Cache"), this);
    mnuCopyUrl = mnuCache->addAction(QStringLiteral("Copy &URL"));
    mnuCopyRows = mnuCache->addAction(QStringLiteral("&Copy row"));
    mnuPurge = mnuCache->addAction(QStringLiteral("&Purge"));
    mnuCopyRows->setShortcut(QKeySequence::Copy);
    // Limits Ctrl+C to the grid and its children, so that the filter box keeps its own copy
    // shortcut.
    mnuCopyRows->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    grdCache->addAction(mnuCopyRows); // Ctrl+C on the grid
    grdCache->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(grdCache, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = grdCache->indexAt(at);
        if (!index.isValid())
            return;
        // Purge and Copy URL act on the selection, so the row under the pointer is selected first.
        // That also updates cmdPurge, whose state the menu item takes over on the next line.
        SelectRow(index.row());
        mnuPurge->setEnabled(cmdPurge->isEnabled());
        mnuCache->popup(grdCache->viewport()->mapToGlobal(at));
    });
    connect(mnuCopyUrl, &QAction::triggered, this, [this] {
        if (const CacheEntry* e = Selected())
            QGuiApplication::clipboard()->setText(Latin1(UrlOf(e->row.Resource)));
    });
    connect(mnuCopyRows, &QAction::triggered, this,
            [this] { QGuiApplication::clipboard()->setText(RowsText(grdCache)); });
    connect(mnuPurge, &QAction::triggered, this, [this] { cmdPurge_Click(); });
    connect(cmdRevalidate, &QPushButton::clicked, this, [this] { cmdRevalidate_Click(); });
    connect(cmdRefresh, &QPushButton::clicked, this, [this] { Refresh(); });

    if (!cache_)
        lblVerdict->setText(QStringLiteral("No cache: the proxy runs without one (no readable %1 in the application "
                                           "folder at start-up).")
                                .arg(Latin1(std::string(CacheDatabaseName))));
    cmdRefresh->setEnabled(cache_ != nullptr);
    // The index is not read in the constructor; the table stays empty until Refresh() is called.
    ShowTotals();
    UpdateButtons();
    Layout();
}

CacheFrame::~CacheFrame() = default;

// The entry is recognised again by its file path, since the variants of one resource share the
// same key. If it is gone or filtered out, nothing is selected and the buttons are disabled.
void CacheFrame::Refresh()
{
    if (!cache_)
        return;
    const CacheEntry* selected = Selected();
    // Copied now, because SetEntries below invalidates the pointer.
    const std::string keep = selected ? selected->row.FullPath() : std::string(); // one file per variant
    // Taken once, so that all remaining times refer to the same moment.
    const DateTime now{platform::UtcNowSeconds()};
    std::vector<CacheEntry> entries;
    totalBytes_ = 0;
    for (CacheRow& row : cache_->Cache_Rows()) {
        const std::int64_t bytes = platform::FileLength(row.FullPath());
        // A missing file reports a negative length, which must not lower the total.
        if (bytes > 0)
            totalBytes_ += bytes;
        entries.push_back(MakeCacheEntry(std::move(row), bytes, now));
    }
    model_->SetEntries(std::move(entries));
    for (int r = 0; !keep.empty() && r < filter_->rowCount(); ++r)
        if (ShownEntry(r).row.FullPath() == keep)
            SelectRow(r);
    ShowTotals();
    UpdateButtons();
}

// shownRow counts in the sorted and filtered order and must lie between 0 and ShownRows() - 1, as
// At() does not check it.
const CacheEntry& CacheFrame::ShownEntry(int shownRow) const
{
    return model_->At(filter_->mapToSource(filter_->index(shownRow, 0)).row());
}

std::string UrlOf(const std::string& resource)
{
    return resource.find("://") == std::string::npos ? "http://" + resource : resource;
}

// Several variants can share the resource; the first in the present sort order is returned.
int CacheFrame::ShownRowOf(const std::string& resource) const
{
    for (int r = 0; r < filter_->rowCount(); ++r)
        if (ShownEntry(r).row.Resource == resource)
            return r;
    return -1;
}

// A row out of range clears the selection, so the -1 of ShownRowOf() can be passed on directly.
void CacheFrame::SelectRow(int shownRow)
{
    if (shownRow < 0 || shownRow >= filter_->rowCount()) {
        grdCache->clearSelection();
        UpdateButtons();
        return;
    }
    // The whole row has to be selected, because Selected() asks for selectedRows(), which leaves
    // out partly selected ones.
    grdCache->selectionModel()->setCurrentIndex(filter_->index(shownRow, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    UpdateButtons();
}

// The pointer leads into the model's entries and holds until the next SetEntries.
const CacheEntry* CacheFrame::Selected() const
{
    const QModelIndexList rows = grdCache->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return nullptr;
    const QModelIndex source = filter_->mapToSource(rows.front());
    return source.isValid() ? &model_->At(source.row()) : nullptr;
}

// The byte total covers all entries even while a filter is set; only the count in front changes,
// as in "3 of 12 entries".
void CacheFrame::ShowTotals()
{
    const int shown = filter_->rowCount();
    const int all = model_->Count();
    QString text = (all == 1 ? QStringLiteral("1 entry, ") : QStringLiteral("%1 entries, ").arg(all)) +
                   SizeText(totalBytes_) + QStringLiteral(" on disk");
    lblTotals->setToolTip(ExactBytes(totalBytes_) + QStringLiteral(" in the body files of the cache"));
    if (cache_) {
        // Against CacheSizeMiB: what is left before the least recently used copies go.
        const std::int64_t limit = cache_->CacheSizeLimit();
        text += QStringLiteral(" of %1 MiB").arg(limit / (1024 * 1024));
        // Multiplied before dividing to keep the integer percentage: 40 MiB of 100 MiB gives 40.
        // It is capped at 100, and a limit of 0 skips the division.
        if (limit > 0)
            text += QStringLiteral(" (%1 %)").arg(std::min<std::int64_t>(100, totalBytes_ * 100 / limit));
    }
    if (shown != all)
        text = QStringLiteral("%1 of ").arg(shown) + text;
    lblTotals->setText(text);
}

void CacheFrame::UpdateButtons()
{
    const bool chosen = cache_ && Selected();
    cmdPurge->setEnabled(chosen);
    cmdRevalidate->setEnabled(chosen && !(revalidation_ && revalidation_->Running()));
}

void CacheFrame::cmdPurge_Click()
{
    const CacheEntry* selected = Selected();
    if (!cache_ || !selected)
        return;
    // A copy, since Refresh() at the end replaces the entry that selected points to, and the
    // verdict needs the row after the deletion.
    const CacheRow row = selected->row;
    const bool deleted = cache_->Cache_Resource_Delete(row);
    // Checked on disk separately, because the row can be removed while its file remains; that case
    // has its own verdict and colour.
    const bool fileGone = !platform::FileExists(row.FullPath());
    SetBackground(lblVerdict, deleted && fileGone ? Gone : Unsure);
    lblVerdict->setText(Latin1(row.Resource) + QStringLiteral(": ") +
                        (deleted && fileGone ? QStringLiteral("purged, row and file ") + Latin1(row.FullPath()) +
                                                   QStringLiteral(" removed")
                         : deleted ? QStringLiteral("row removed; the file is still being written or could not go")
                                   : QStringLiteral("the purge failed")));
    Refresh();
}

// The tests repeat those of UpdateButtons() because this can also be called directly. Key and
// variant are copied, as a refresh during the check may replace the entry.
void CacheFrame::cmdRevalidate_Click()
{
    const CacheEntry* selected = Selected();
    if (!revalidation_ || !selected || revalidation_->Running())
        return;
    const std::string resource = selected->row.Resource;
    const std::string variant = selected->row.Vary_Values;
    SetBackground(lblVerdict, Neutral);
    lblVerdict->setText(Latin1(resource) + QStringLiteral(": revalidating..."));
    revalidation_->Start(
        resource,
        [this](const RevalidationResult& result) {
            using Outcome = RevalidationResult::Outcome;
            SetBackground(lblVerdict, result.outcome == Outcome::Validated ? Fresh
                                      : result.outcome == Outcome::Stale   ? Gone
                                                                           : Unsure);
            // The name comes from the result, since the user may have selected another entry in
            // the meantime.
            QString text = Latin1(result.resource) + QStringLiteral(": ") + Latin1(result.verdict);
            if (!result.statusLine.empty())
                text += QStringLiteral(" (answer: ") + Latin1(result.statusLine) + u')';
            lblVerdict->setText(text);
            Refresh();
        },
        variant);
    // Called after Start() so that the button is disabled while the check is running.
    UpdateButtons();
}

void CacheFrame::resizeEvent(QResizeEvent* event)
{
    QGroupBox::resizeEvent(event);
    Layout();
}

// Calculates in twips with a margin of 120 at each side. At W = 9000 the filter box is 4050 wide
// and ends at 4620, and the totals begin at 4680.
void CacheFrame::Layout()
{
    const int W = Twips(width());
    const int H = Twips(height());
    const int inner = std::max(0, W - 240);
    SetWidth(txtFilter, std::max(900, W - 570 - TotalsWidth - 180));
    Place(lblTotals, W - 120 - TotalsWidth, 255, TotalsWidth, 255);
    const int gridTop = 555;
    // Button height, gap, verdict height and lower margin, 975 together. At H = 6000 the grid is
    // 4410 high and ends at 4965, the buttons start at 5025 and the verdict ends at 5880.
    const int bottom = 345 + 60 + 450 + 120;
    Place(grdCache, 120, gridTop, inner, std::max(0, H - gridTop - bottom - 60));
    // In a very low frame the buttons stop at the top of the grid instead of moving above it.
    const int buttonsTop = std::max(gridTop, H - bottom);
    for (QWidget* b :
         {static_cast<QWidget*>(cmdPurge), static_cast<QWidget*>(cmdRevalidate), static_cast<QWidget*>(cmdRefresh)})
        SetTop(b, buttonsTop);
    Place(lblVerdict, 120, buttonsTop + 345 + 60, inner, 450);

    // The columns as wide as their usual texts; the resource takes what the others leave.
    const QFontMetrics metrics = grdCache->fontMetrics();
    // Indexed by column like the captions; the first is empty because the resource column gets no
    // sample width. The widths are set again on each resize, which overrides those dragged by
    // hand.
    static constexpr std::array<const char*, CacheModel::ColumnCount> samples = {
        "",
        "1000000",
        "0000-00-00 00:00:00",
        "0000-00-00 00:00:00",
        "\"0123456789\"",
        "max-age 600: 10 min 0 s left",
        "/home/user/veskproxy/Cache/127.0.0.1/a",
        "accept-language: de"};
    int fixed = 0;
    for (int c = 1; c < CacheModel::ColumnCount; ++c) {
        const int w = metrics.horizontalAdvance(QString::fromLatin1(samples[static_cast<std::size_t>(c)])) + 14;
        grdCache->setColumnWidth(c, w);
        fixed += w;
    }
    const int scrollBar = grdCache->verticalScrollBar()->sizeHint().width();
    // Room for the vertical scroll bar is kept even when it is hidden. Below 180 pixels the column
    // shrinks no further, and the grid scrolls sideways instead.
    grdCache->setColumnWidth(CacheModel::ColResource, std::max(180, Px(inner) - fixed - scrollBar - 4));
}

} // namespace vp
