// The log list: a list view over a bounded model that keeps the last lines only. Lines
// arrive in batches; a batch costs one insertion and at most one removal, whatever its size.
// The lines are kept as the engine wrote them (8-bit) and become text only when drawn;
// while the list is not on screen its view lets go of the model and takes it back when shown.
#pragma once

#include <QAbstractListModel>
#include <QListView>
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

    void AddLines(std::vector<std::string> lines);
    void Clear();
    int Count() const { return static_cast<int>(lines_.size()); }
    QString Line(int k) const;

private:
    int limit_;
    std::deque<std::string> lines_;
};

class LogList : public QListView {
    Q_OBJECT
public:
    LogList(QWidget* parent, int limit);

    void AddLines(std::vector<std::string> lines);
    void Clear();
    int count() const { return model_->Count(); }
    QString Line(int k) const { return model_->Line(k); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    LogModel* model_;
    bool atEndWhenHidden_ = true; // scrolled to the end when it was last on screen
};

} // namespace vp
