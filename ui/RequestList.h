// The "Requests" tab: the last finished requests, newest on top, a filter box, and for the
// selected one its four header blocks and the cache's decision in words. The rows arrive
// in batches from the main window (never one by one from the engine).
#pragma once

#include "engine/Transaction.h"

#include <QAbstractTableModel>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vp {

// A header block as the window shows it: secrets hidden as ShownHeader (http/Credentials)
// hides them, and a password in a URL of its first line too.
std::string HideSecrets(std::string_view block);
// "http://user:secret@host/" as "http://user:<hidden>@host/".
std::string HideUrlPassword(std::string_view url);

class RequestModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // Method and Result first, so that they show whole at the window's design size; the URL
    // last, taking what the others leave.
    enum Column {
        ColTime,
        ColClient,
        ColMethod,
        ColResult,
        ColStatus,
        ColBytes,
        ColElapsed,
        ColUser,
        ColUrl,
        ColumnCount
    };

    explicit RequestModel(int limit, QObject* parent = nullptr) : QAbstractTableModel(parent), limit_(limit) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Finished requests, oldest first: they go on top, the oldest rows beyond the limit go.
    void Add(std::vector<Transaction> batch);
    void Clear();
    int Count() const { return static_cast<int>(rows_.size()); }
    int Limit() const { return limit_; }
    const Transaction& At(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    // The text of a cell: what the grid shows.
    static QString CellText(const Transaction& t, int column);
    // True when a cell or the cache decision holds `needle` (letter case ignored).
    bool Matches(int row, std::string_view needle) const;

private:
    int limit_;
    std::deque<Transaction> rows_; // newest first
};

class RequestFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit RequestFilter(RequestModel* source, QObject* parent = nullptr);
    void SetNeedle(const QString& text);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    RequestModel* source_;
    std::string needle_;
};

class RequestsFrame : public QGroupBox {
    Q_OBJECT
public:
    static constexpr int Limit = 1000;

    explicit RequestsFrame(QWidget* parent);

    void Add(std::vector<Transaction> batch);
    void Clear();

    // The rows shown (after the filter) and the request shown in the detail boxes.
    int ShownRows() const { return filter_->rowCount(); }
    const Transaction& ShownRequest(int shownRow) const;
    // Selects a shown row (0 is the newest shown) and shows its details.
    void SelectRow(int shownRow);

    RequestModel* Model() { return model_; }
    QLabel* lblFilter;
    QLineEdit* txtFilter;
    QLabel* lblCount;
    QTableView* grdRequests;
    QLabel* lblDecision;
    QPlainTextEdit* txtDetails;
    // The grid's context menu: Copy URL, Copy row, Show in Cache.
    QMenu* mnuRequest;
    QAction* mnuCopyUrl;
    QAction* mnuCopyRows;
    QAction* mnuShowInCache;
    // The selected rows as the clipboard gets them (Ctrl+C, Copy row): the cells of each row
    // separated by tabs, one line each, in the order shown.
    QString SelectedRowsText() const;

signals:
    // "Show in Cache" for the request of this absolute URL.
    void ShowInCache(const std::string& url);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Layout();
    void ShowCount();
    void ShowDetails(const QModelIndex& shown);

    RequestModel* model_;
    RequestFilter* filter_;
    int insertedOnTop_ = 0; // shown rows the current batch put on top
};

} // namespace vp
