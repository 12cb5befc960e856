// The log list: a list view over a bounded model that keeps the last lines only. Lines
// arrive in batches; a batch costs one insertion and at most one removal, whatever its size.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStringList>
#include <deque>

namespace vp {

class LogModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit LogModel(int limit, QObject* parent = nullptr) : QAbstractListModel(parent), limit_(limit) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void AddLines(const QStringList& lines);
    void Clear();
    int Count() const { return static_cast<int>(lines_.size()); }
    const QString& Line(int k) const { return lines_[static_cast<std::size_t>(k)]; }

private:
    int limit_;
    std::deque<QString> lines_;
};

class LogList : public QListView {
    Q_OBJECT
public:
    LogList(QWidget* parent, int limit);

    void AddLines(const QStringList& lines);
    void Clear();
    int count() const { return model_->Count(); }
    QString Line(int k) const { return model_->Line(k); }

private:
    LogModel* model_;
};

} // namespace vp
