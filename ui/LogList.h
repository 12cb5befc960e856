// The log list: a list view over a bounded model that keeps the last lines only. Lines
// arrive in batches; a batch costs one insertion and at most one removal, whatever its size.
// The lines are kept as the engine wrote them (8-bit), each with the moment it arrived, and
// become text only when drawn; while the list is not on screen its view lets go of the model
// and takes it back when shown.
//
// Above the lines, a filter box and a "Details" check box: the lines shown hold the filter's
// text (letter case ignored), and the per-socket chatter shows only while Details is ticked.
// Refusals, failures and the start and stop lines have colours of their own.
#pragma once

#include "status/LogLine.h"

#include <QAbstractListModel>
#include <QCheckBox>
#include <QLineEdit>
#include <QListView>
#include <QSortFilterProxyModel>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vp {

class LogModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit LogModel(int limit, QObject* parent = nullptr) : QAbstractListModel(parent), limit_(limit) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The lines, all arrived at `ms` (UTC).
    void AddLines(std::vector<std::string> lines, std::int64_t ms);
    void Clear();
    int Count() const { return static_cast<int>(lines_.size()); }
    QString Line(int k) const;
    LogKind Kind(int k) const { return lines_[static_cast<std::size_t>(k)].kind; }
    // "14:07:09  Listening on port 8080": the line as the list shows it, in local time.
    QString Shown(int k) const;
    // The text colour of a kind on the list's black background.
    static QColor ColourOf(LogKind kind);

private:
    struct Entry {
        std::string text;
        std::int64_t ms = 0;
        LogKind kind = LogKind::Info;
    };
    int limit_;
    std::deque<Entry> lines_;
};

class LogFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit LogFilter(LogModel* source, QObject* parent = nullptr);
    void SetNeedle(const QString& text);
    void SetDetails(bool shown);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    LogModel* source_;
    QString needle_;
    bool details_ = false;
};

class LogList : public QListView {
    Q_OBJECT
public:
    LogList(QWidget* parent, int limit);

    void AddLines(std::vector<std::string> lines);
    void Clear();
    // Every line kept, and one of them as the engine wrote it.
    int count() const { return model_->Count(); }
    QString Line(int k) const { return model_->Line(k); }
    // The lines shown (after the filter and the Details box), as shown.
    int ShownCount() const { return filter_->rowCount(); }
    QString ShownLine(int k) const;
    QColor ShownColour(int k) const;

    QLineEdit* txtFilter;
    QCheckBox* chkDetails;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void PlaceBar();

    LogModel* model_;
    LogFilter* filter_;
    QWidget* bar_;
    bool atEndWhenHidden_ = true; // scrolled to the end when it was last on screen
};

} // namespace vp
