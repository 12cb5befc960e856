#include "ui/RequestList.h"

#include "http/Credentials.h"
#include "http/Text.h"
#include "ui/Controls.h"
#include "ui/Twips.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <array>

namespace vp {

namespace {

QString TimeText(std::int64_t ms)
{
    return ms <= 0 ? QString() : QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss"));
}

// A header block for the detail box: plain line breaks, "(none)" when empty.
QString BlockText(const std::string& block)
{
    if (block.empty())
        return QStringLiteral("(none)\n");
    QString shown = Latin1(HideSecrets(block));
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(u'\r', u'\n');
    while (shown.endsWith(QStringLiteral("\n\n")))
        shown.chop(1);
    if (!shown.endsWith(u'\n'))
        shown += u'\n';
    return shown;
}

} // namespace

std::string HideUrlPassword(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return std::string(url);
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?# \t", start), url.size());
    const std::size_t at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start)
        return std::string(url);
    const std::size_t colon = url.substr(0, at).find(':', start);
    if (colon == std::string_view::npos)
        return std::string(url); // a user name without a password
    return std::string(url.substr(0, colon + 1)) + "<hidden>" + std::string(url.substr(at));
}

std::string HideSecrets(std::string_view block)
{
    const std::string hidden = ShownHeader(block);
    const std::size_t eol = std::min(hidden.find_first_of("\r\n"), hidden.size());
    return HideUrlPassword(std::string_view(hidden).substr(0, eol)) + hidden.substr(eol);
}

// --- the model ------------------------------------------------------------------------

int RequestModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : Count();
}

int RequestModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString RequestModel::CellText(const Transaction& t, int column)
{
    switch (column) {
    case ColTime:
        return TimeText(t.endMs);
    case ColClient:
        return Latin1(t.client);
    case ColUser:
        return Latin1(t.user);
    case ColMethod:
        return Latin1(t.method);
    case ColUrl:
        return Latin1(HideUrlPassword(t.url));
    case ColStatus:
        return t.status > 0 ? QString::number(t.status) : QStringLiteral("-");
    case ColBytes:
        return SizeText(t.bytesToClient);
    case ColElapsed:
        return QString::number(t.endMs >= t.startMs ? t.endMs - t.startMs : 0);
    case ColResult:
        return Latin1(t.ResultCode());
    default:
        return {};
    }
}

QVariant RequestModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= Count())
        return {};
    const Transaction& t = At(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return CellText(t, index.column());
    case Qt::ToolTipRole:
        if (index.column() == ColBytes)
            return ExactBytes(t.bytesToClient) + QStringLiteral(" sent to the client");
        return index.column() == ColUrl ? CellText(t, ColUrl) : QVariant();
    case Qt::TextAlignmentRole:
        if (index.column() == ColStatus || index.column() == ColBytes || index.column() == ColElapsed)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    default:
        return {};
    }
}

QVariant RequestModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const std::array<const char*, ColumnCount> captions = {"Time",  "Client",     "Method", "Result", "Status",
                                                                  "Bytes", "Elapsed ms", "User",   "URL"};
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(captions[static_cast<std::size_t>(section)])
                                                 : QVariant();
}

void RequestModel::Add(std::vector<Transaction> batch)
{
    if (batch.empty())
        return;
    const int n = static_cast<int>(batch.size());
    if (n >= limit_) {
        beginResetModel();
        rows_.clear();
        for (auto it = batch.end() - limit_; it != batch.end(); ++it)
            rows_.push_front(std::move(*it));
        endResetModel();
        return;
    }
    const int excess = Count() + n - limit_;
    if (excess > 0) {
        beginRemoveRows(QModelIndex(), Count() - excess, Count() - 1);
        rows_.erase(rows_.end() - excess, rows_.end());
        endRemoveRows();
    }
    beginInsertRows(QModelIndex(), 0, n - 1);
    for (Transaction& t : batch)
        rows_.push_front(std::move(t));
    endInsertRows();
}

void RequestModel::Clear()
{
    beginResetModel();
    rows_.clear();
    endResetModel();
}

bool RequestModel::Matches(int row, std::string_view needle) const
{
    const Transaction& t = At(row);
    auto holds = [needle](std::string_view text) { return IFind(text, needle) != std::string_view::npos; };
    return holds(HideUrlPassword(t.url)) || holds(t.client) || holds(t.user) || holds(t.method) ||
           holds(t.ResultCode()) || holds(t.cacheDecision) || holds(ToDecimal(t.status)) ||
           holds(Latin1(TimeText(t.endMs)));
}

RequestFilter::RequestFilter(RequestModel* source, QObject* parent) : QSortFilterProxyModel(parent), source_(source)
{
    setSourceModel(source);
    setDynamicSortFilter(true);
}

void RequestFilter::SetNeedle(const QString& text)
{
    const std::string needle = Latin1(text.trimmed());
    if (needle == needle_)
        return;
    needle_ = needle;
    invalidateFilter();
}

bool RequestFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const
{
    return needle_.empty() || source_->Matches(sourceRow, needle_);
}

// --- the frame ------------------------------------------------------------------------

RequestsFrame::RequestsFrame(QWidget* parent)
    : QGroupBox(QStringLiteral("Requests (newest on top)"), parent), model_(new RequestModel(Limit, this)),
      filter_(new RequestFilter(model_, this))
{
    lblFilter = MakeLabel(this, "Filter", 120, 255, 450, 255);
    txtFilter = MakeText(this, 570, 210, 3000, 285);
    txtFilter->setPlaceholderText(QStringLiteral("text in any column or in the cache decision"));
    txtFilter->setClearButtonEnabled(true);
    lblCount = MakeLabel(this, "", 3600, 255, 2000, 255);
    lblCount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    grdRequests = new QTableView(this);
    grdRequests->setModel(filter_);
    grdRequests->setSelectionBehavior(QAbstractItemView::SelectRows);
    grdRequests->setSelectionMode(QAbstractItemView::ExtendedSelection);
    grdRequests->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grdRequests->setWordWrap(false);
    grdRequests->setTextElideMode(Qt::ElideMiddle);
    grdRequests->verticalHeader()->hide();
    grdRequests->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grdRequests->verticalHeader()->setDefaultSectionSize(Px(240));
    grdRequests->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    grdRequests->horizontalHeader()->setHighlightSections(false);
    grdRequests->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    grdRequests->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    SetBoxBackground(grdRequests, BoxBase());

    lblDecision = MakeLabel(this, "", 120, 0, 6000, 420);
    lblDecision->setWordWrap(true);
    lblDecision->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblDecision->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // The palette's alternate base and text: light or dark with the desktop.
    lblDecision->setAutoFillBackground(true);
    lblDecision->setBackgroundRole(QPalette::AlternateBase);
    lblDecision->setForegroundRole(QPalette::Text);
    txtDetails = MakeMultiLine(this, 120, 0, 6000, 1000);
    txtDetails->setLineWrapMode(QPlainTextEdit::NoWrap);

    connect(txtFilter, &QLineEdit::textChanged, this, [this](const QString& text) {
        filter_->SetNeedle(text);
        ShowCount();
    });
    mnuRequest = new QMenu(QStringLiteral("Request"), this);
    mnuCopyUrl = mnuRequest->addAction(QStringLiteral("Copy &URL"));
    mnuCopyRows = mnuRequest->addAction(QStringLiteral("&Copy row"));
    mnuShowInCache = mnuRequest->addAction(QStringLiteral("Show in Cac&he"));
    mnuCopyRows->setShortcut(QKeySequence::Copy);
    mnuCopyRows->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    grdRequests->addAction(mnuCopyRows); // Ctrl+C on the grid
    grdRequests->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(grdRequests, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = grdRequests->indexAt(at);
        if (!index.isValid())
            return;
        // The menu acts on the row under the pointer; a selection of several rows that holds it stays.
        if (grdRequests->selectionModel()->isRowSelected(index.row(), QModelIndex()))
            grdRequests->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        else
            SelectRow(index.row());
        mnuRequest->popup(grdRequests->viewport()->mapToGlobal(at));
    });
    auto currentRequest = [this]() -> const Transaction* {
        const QModelIndex index = grdRequests->currentIndex();
        return index.isValid() ? &model_->At(filter_->mapToSource(index).row()) : nullptr;
    };
    connect(mnuCopyUrl, &QAction::triggered, this, [currentRequest] {
        if (const Transaction* t = currentRequest())
            QGuiApplication::clipboard()->setText(Latin1(HideUrlPassword(t->url)));
    });
    connect(mnuCopyRows, &QAction::triggered, this,
            [this] { QGuiApplication::clipboard()->setText(SelectedRowsText()); });
    connect(mnuShowInCache, &QAction::triggered, this, [this, currentRequest] {
        if (const Transaction* t = currentRequest())
            emit ShowInCache(t->url);
    });
    // The details stay when the selected row leaves the list (a full batch replaces it).
    connect(grdRequests->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid())
                    ShowDetails(current);
            });
    connect(filter_, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
        if (first == 0)
            insertedOnTop_ += last - first + 1;
        ShowCount();
    });
    connect(filter_, &QAbstractItemModel::rowsRemoved, this, [this] { ShowCount(); });
    connect(filter_, &QAbstractItemModel::modelReset, this, [this] { ShowCount(); });
    ShowDetails(QModelIndex());
    ShowCount();
    Layout();
}

void RequestsFrame::Add(std::vector<Transaction> batch)
{
    // Scrolled away from the top, the rows in view stay in view as new ones arrive above.
    QScrollBar* bar = grdRequests->verticalScrollBar();
    const int scrolled = bar->value();
    insertedOnTop_ = 0;
    model_->Add(std::move(batch));
    if (scrolled > 0 && insertedOnTop_ > 0)
        bar->setValue(scrolled + insertedOnTop_);
}

void RequestsFrame::Clear()
{
    model_->Clear();
    ShowDetails(QModelIndex());
}

const Transaction& RequestsFrame::ShownRequest(int shownRow) const
{
    return model_->At(filter_->mapToSource(filter_->index(shownRow, 0)).row());
}

void RequestsFrame::SelectRow(int shownRow)
{
    const QModelIndex index = filter_->index(shownRow, 0);
    grdRequests->selectionModel()->setCurrentIndex(index,
                                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ShowDetails(index);
}

QString RequestsFrame::SelectedRowsText() const
{
    return RowsText(grdRequests);
}

void RequestsFrame::ShowCount()
{
    const int shown = filter_->rowCount();
    const int all = model_->Count();
    lblCount->setText(shown == all ? QStringLiteral("%1 requests").arg(all)
                                   : QStringLiteral("%1 of %2 requests").arg(shown).arg(all));
}

void RequestsFrame::ShowDetails(const QModelIndex& shown)
{
    if (!shown.isValid()) {
        lblDecision->setText(QStringLiteral("Select a request to see its headers and the cache's decision."));
        txtDetails->clear();
        return;
    }
    const Transaction& t = model_->At(filter_->mapToSource(shown).row());
    lblDecision->setText(QStringLiteral("Cache decision: ") +
                         (t.cacheDecision.empty() ? QStringLiteral("none (the cache made no decision for this request)")
                                                  : Latin1(t.cacheDecision)));
    QString text = Latin1(t.method) + u' ' + Latin1(HideUrlPassword(t.url)) + QStringLiteral("\n") +
                   QStringLiteral("%1 from %2 at %3: status %4, %5 bytes in %6 ms\n\n")
                       .arg(Latin1(t.ResultCode()), Latin1(t.client), TimeText(t.endMs),
                            RequestModel::CellText(t, RequestModel::ColStatus), QString::number(t.bytesToClient),
                            RequestModel::CellText(t, RequestModel::ColElapsed));
    text += QStringLiteral("Received from the client:\n") + BlockText(t.clientRequestHeader);
    text += QStringLiteral("\nSent to the origin:\n") + BlockText(t.originRequestHeader);
    text += QStringLiteral("\nReceived from the origin:\n") + BlockText(t.originResponseHeader);
    text += QStringLiteral("\nSent to the client:\n") + BlockText(t.clientResponseHeader);
    txtDetails->setPlainText(text);
}

void RequestsFrame::resizeEvent(QResizeEvent* event)
{
    QGroupBox::resizeEvent(event);
    Layout();
}

void RequestsFrame::Layout()
{
    const int W = Twips(width());
    const int H = Twips(height());
    const int inner = std::max(0, W - 240);
    SetWidth(txtFilter, std::max(900, W - 570 - 1800 - 180));
    Place(lblCount, W - 120 - 1800, 255, 1800, 255);
    const int gridTop = 555;
    const int rest = std::max(0, H - gridTop - 120);
    const int gridHeight = rest * 45 / 100;
    Place(grdRequests, 120, gridTop, inner, gridHeight);
    Place(lblDecision, 120, gridTop + gridHeight + 60, inner, 450);
    const int detailsTop = gridTop + gridHeight + 60 + 450 + 60;
    Place(txtDetails, 120, detailsTop, inner, std::max(0, H - 120 - detailsTop));

    // The columns as wide as their usual texts; the URL takes what the others leave.
    const QFontMetrics metrics = grdRequests->fontMetrics();
    static constexpr std::array<const char*, RequestModel::ColumnCount> samples = {
        "00:00:00",   "127.000.0.1", "CONNECT", "TCP_REFRESH_UNMODIFIED", "Status", "1023.9 KiB",
        "Elapsed ms", "username",    ""};
    const QFontMetrics header = grdRequests->horizontalHeader()->fontMetrics();
    int fixed = 0;
    for (int c = 0; c < RequestModel::ColumnCount; ++c) {
        if (c == RequestModel::ColUrl)
            continue;
        const QString caption = model_->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        const int w = std::max(metrics.horizontalAdvance(QString::fromLatin1(samples[static_cast<std::size_t>(c)])),
                               header.horizontalAdvance(caption)) +
                      16;
        grdRequests->setColumnWidth(c, w);
        fixed += w;
    }
    const int scrollBar = grdRequests->verticalScrollBar()->sizeHint().width();
    grdRequests->setColumnWidth(RequestModel::ColUrl, std::max(150, Px(inner) - fixed - scrollBar - 4));
}

} // namespace vp
