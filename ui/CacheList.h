// The "Cache" tab: the cache index as a sortable table with a filter box, the totals, and
// for the selected entry "Purge" (row and file go) and "Revalidate now" (the cache's HEAD
// validation, its verdict shown below the table).
#pragma once

#include "cache/CacheStore.h"
#include "engine/Revalidation.h"

#include <QAbstractTableModel>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vp {

struct CacheEntry {
    CacheRow row;
    std::int64_t fileBytes = -1;  // the body file's length; -1 when it is missing
    std::int64_t leftSeconds = 0; // expires or max-age left (negative: passed); see hasLimit
    bool hasLimit = false;        // a max-age or Expires was stored
};

// "max-age 600: 9 min 12 s left", "Expires passed 30 s ago", "no expiry stored".
std::string FreshnessLeftText(const CacheEntry& entry);
// The URL of a stored resource as a browser writes it: its key with "http://" in front.
std::string UrlOf(const std::string& resource);
// The freshness limit of a stored copy at `now`.
CacheEntry MakeCacheEntry(CacheRow row, std::int64_t fileBytes, DateTime now);

class CacheModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        ColResource,
        ColSize,
        ColStored,
        ColLastModified,
        ColETag,
        ColLeft,
        ColFile,
        ColVariant,
        ColumnCount
    };
    static constexpr int SortRole = Qt::UserRole;

    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void SetEntries(std::vector<CacheEntry> entries);
    int Count() const { return static_cast<int>(entries_.size()); }
    const CacheEntry& At(int row) const { return entries_[static_cast<std::size_t>(row)]; }
    bool Matches(int row, std::string_view needle) const;
    static QString CellText(const CacheEntry& entry, int column);

private:
    std::vector<CacheEntry> entries_;
};

class CacheFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit CacheFilter(CacheModel* source, QObject* parent = nullptr);
    void SetNeedle(const QString& text);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    CacheModel* source_;
    std::string needle_;
};

class CacheFrame : public QGroupBox {
    Q_OBJECT
public:
    // `cache` may be null: the proxy then runs without a cache and the tab says so.
    CacheFrame(QWidget* parent, CacheStore* cache, const Settings& settings);
    ~CacheFrame() override;

    // Reads the index again; the selected entry stays selected while it is there.
    void Refresh();
    int ShownRows() const { return filter_->rowCount(); }
    const CacheEntry& ShownEntry(int shownRow) const;
    // Selects a shown row; -1 when the resource is not shown.
    void SelectRow(int shownRow);
    int ShownRowOf(const std::string& resource) const;
    // The entry selected now; null when none.
    const CacheEntry* Selected() const;
    Revalidation* Validator() { return revalidation_.get(); }

    void cmdPurge_Click();
    void cmdRevalidate_Click();

    QLabel* lblFilter;
    QLineEdit* txtFilter;
    QLabel* lblTotals;
    QTableView* grdCache;
    QPushButton* cmdRefresh;
    QPushButton* cmdPurge;
    QPushButton* cmdRevalidate;
    QLabel* lblVerdict;
    // The grid's context menu: Copy URL, Copy row (also Ctrl+C), Purge.
    QMenu* mnuCache;
    QAction* mnuCopyUrl;
    QAction* mnuCopyRows;
    QAction* mnuPurge;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Layout();
    void ShowTotals();
    void UpdateButtons();

    CacheStore* cache_;
    CacheModel* model_;
    CacheFilter* filter_;
    std::unique_ptr<Revalidation> revalidation_;
    std::int64_t totalBytes_ = 0;
};

} // namespace vp
