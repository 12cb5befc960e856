#include "ui/LogList.h"

#include "ui/Controls.h"

#include <QScrollBar>

namespace vp {

int LogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : Count();
}

QVariant LogModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= Count())
        return {};
    return Line(index.row());
}

QString LogModel::Line(int k) const
{
    return Latin1(lines_[static_cast<std::size_t>(k)]);
}

void LogModel::AddLines(std::vector<std::string> lines)
{
    if (lines.empty())
        return;
    const int n = static_cast<int>(lines.size());
    if (n >= limit_) {
        beginResetModel();
        lines_.assign(std::make_move_iterator(lines.end() - limit_), std::make_move_iterator(lines.end()));
        endResetModel();
        return;
    }
    const int excess = Count() + n - limit_;
    if (excess > 0) {
        beginRemoveRows(QModelIndex(), 0, excess - 1);
        lines_.erase(lines_.begin(), lines_.begin() + excess);
        endRemoveRows();
    }
    beginInsertRows(QModelIndex(), Count(), Count() + n - 1);
    lines_.insert(lines_.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    endInsertRows();
}

void LogModel::Clear()
{
    beginResetModel();
    lines_.clear();
    endResetModel();
}

LogList::LogList(QWidget* parent, int limit) : QListView(parent), model_(new LogModel(limit, this))
{
    setModel(model_);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
}

void LogList::AddLines(std::vector<std::string> lines)
{
    if (!isVisible()) {
        // Not on screen: the lines go to the model alone, the view takes them when it shows.
        if (model() == model_) {
            atEndWhenHidden_ = verticalScrollBar()->value() == verticalScrollBar()->maximum();
            setModel(nullptr);
        }
        model_->AddLines(std::move(lines));
        return;
    }
    const bool atEnd = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    model_->AddLines(std::move(lines));
    if (atEnd)
        scrollToBottom();
}

void LogList::showEvent(QShowEvent* event)
{
    QListView::showEvent(event);
    if (model() != model_) {
        setModel(model_);
        if (atEndWhenHidden_)
            scrollToBottom();
    }
}

void LogList::Clear()
{
    model_->Clear();
}

} // namespace vp
