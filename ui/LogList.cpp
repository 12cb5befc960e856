#include "ui/LogList.h"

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

void LogModel::AddLines(const QStringList& lines)
{
    if (lines.isEmpty())
        return;
    const int n = static_cast<int>(lines.size());
    if (n >= limit_) {
        beginResetModel();
        lines_.assign(lines.end() - limit_, lines.end());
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
    lines_.insert(lines_.end(), lines.begin(), lines.end());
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

void LogList::AddLines(const QStringList& lines)
{
    const bool atEnd = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    model_->AddLines(lines);
    if (atEnd)
        scrollToBottom();
}

void LogList::Clear()
{
    model_->Clear();
}

} // namespace vp
