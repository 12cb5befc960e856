/*
 * Turns a QTableWidget into a read-only grid whose headers are ordinary cells in row 0 and column
 * 0, and whose single selected row is tracked and painted here. Qt's own headers are hidden and
 * its selection is off. SetTextMatrix, SetColAlignment and SetRowSel restyle the cells they touch
 * through StyleCell, which works out colours and alignment from the position, rowSel_ and
 * colAlignment_. The two column vectors run parallel to the columns, so the column count must be
 * changed through SetCols.
 */
#include "ui/FlexGrid.h"

#include "ui/Controls.h"
#include "ui/Twips.h"

#include <QHeaderView>
#include <QStyledItemDelegate>

namespace vp {

namespace {

constexpr int DefaultColWidth = 960; // twips

// Cells draw their own selection (StyleCell); the view's focus frame around its current
// cell would only mark the header cell.
class CellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The option is const, so a copy is changed. With these states left in, the style could
        // paint its own focus, selection or hover look over the cell's colours.
        QStyleOptionViewItem plain(option);
        plain.state &= ~(QStyle::State_HasFocus | QStyle::State_Selected | QStyle::State_MouseOver);
        QStyledItemDelegate::paint(painter, plain, index);
    }
};

bool LooksNumeric(const QString& text)
{
    bool ok = false;
    text.trimmed().toDouble(&ok);
    return ok;
}

} // namespace

FlexGrid::FlexGrid(QWidget* parent) : QTableWidget(parent)
{
    horizontalHeader()->hide();
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(Px(RowHeight));
    verticalHeader()->setMinimumSectionSize(1);
    // Lets a column shrink to nothing, as SetColWidth allows.
    horizontalHeader()->setMinimumSectionSize(0);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection); // the selected row is drawn by StyleCell
    setFocusPolicy(Qt::StrongFocus);
    setWordWrap(false);
    setShowGrid(true);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setItemDelegate(new CellDelegate(this));
    // Columns come first: they size colAlignment_, which StyleCell indexes once SetRows adds
    // cells.
    SetCols(2);
    SetRows(2);
}

void FlexGrid::SetRows(int rows)
{
    rows = std::max(rows, 0);
    const int before = rowCount();
    setRowCount(rows);
    // Only new rows need styling; when the grid shrinks, the loop does not run.
    for (int r = before; r < rows; ++r)
        for (int c = 0; c < columnCount(); ++c)
            StyleCell(r, c);
    // A selection on a removed row falls back to none, and listeners hear of it through
    // RowSelChanged(0).
    if (rowSel_ >= rows)
        SetRowSel(0);
}

void FlexGrid::SetCols(int cols)
{
    cols = std::max(cols, 0);
    const int before = columnCount();
    setColumnCount(cols);
    // Must precede the loop, because StyleCell reads the entry of the column it styles. An empty
    // alignment means "general".
    colAlignment_.resize(static_cast<std::size_t>(cols), Qt::Alignment());
    colWidth_.resize(static_cast<std::size_t>(cols), DefaultColWidth);
    for (int c = before; c < cols; ++c) {
        setColumnWidth(c, Px(DefaultColWidth));
        for (int r = 0; r < rowCount(); ++r)
            StyleCell(r, c);
    }
}

void FlexGrid::Clear()
{
    for (int r = 0; r < rowCount(); ++r)
        for (int c = 0; c < columnCount(); ++c)
            Cell(r, c)->setText(QString());
}

QString FlexGrid::TextMatrix(int row, int col) const
{
    // item() gives null outside the grid as well, so a bad position reads as empty text.
    const QTableWidgetItem* cell = item(row, col);
    return cell ? cell->text() : QString();
}

void FlexGrid::SetTextMatrix(int row, int col, const QString& text)
{
    if (row < 0 || row >= rowCount() || col < 0 || col >= columnCount())
        return;
    Cell(row, col)->setText(text);
    // New text can change the alignment of a general column: "80" goes right, "n/a" left.
    StyleCell(row, col);
}

void FlexGrid::SetColAlignment(int col, Qt::Alignment alignment)
{
    if (col < 0 || col >= columnCount())
        return;
    colAlignment_[static_cast<std::size_t>(col)] = alignment;
    // Skips the header, which StyleCell aligns left whatever the column's setting.
    for (int r = 1; r < rowCount(); ++r)
        StyleCell(r, col);
}

Qt::Alignment FlexGrid::CellAlignment(int row, int col) const
{
    const QTableWidgetItem* cell = item(row, col);
    return cell ? Qt::Alignment(cell->textAlignment()) : Qt::Alignment();
}

int FlexGrid::ColWidth(int col) const
{
    return col >= 0 && col < columnCount() ? colWidth_[static_cast<std::size_t>(col)] : 0;
}

void FlexGrid::SetColWidth(int col, int twips)
{
    if (col < 0 || col >= columnCount())
        return;
    // Stores the twips as given, so ColWidth returns them without pixel rounding; a negative width
    // is kept here but shown as 0.
    colWidth_[static_cast<std::size_t>(col)] = twips;
    setColumnWidth(col, std::max(0, Px(twips)));
}

void FlexGrid::SetRowSel(int row)
{
    // Rows outside 1 to rowCount() - 1 mean no selection: in a grid of 5 rows, both 5 and -1
    // become 0.
    if (row < 1 || row >= rowCount())
        row = 0;
    const int before = rowSel_;
    // Set before the restyling, since StyleCell compares rows with rowSel_: the old row loses its
    // highlight and the new one gains it. The old row may already be gone after SetRows has shrunk
    // the grid, hence the range check.
    rowSel_ = row;
    for (int r : {before, row})
        if (r >= 1 && r < rowCount())
            for (int c = 0; c < columnCount(); ++c)
                StyleCell(r, c);
    if (row != before)
        emit RowSelChanged(row);
}

QTableWidgetItem* FlexGrid::Cell(int row, int col)
{
    QTableWidgetItem* cell = item(row, col);
    if (!cell) {
        cell = new QTableWidgetItem();
        cell->setFlags(Qt::ItemIsEnabled);
        // The table takes ownership of the item.
        setItem(row, col, cell);
    }
    return cell;
}

void FlexGrid::StyleCell(int row, int col)
{
    QTableWidgetItem* cell = Cell(row, col);
    const bool fixed = row == 0 || col == 0;
    const bool selected = !fixed && row == rowSel_;
    if (fixed)
        cell->setBackground(ButtonFace());
    else if (selected)
        cell->setBackground(palette().color(QPalette::Active, QPalette::Highlight));
    else
        cell->setBackground(BoxBase());
    const QPalette::ColorRole text = selected ? QPalette::HighlightedText
                                     : fixed  ? QPalette::ButtonText
                                              : QPalette::Text;
    cell->setForeground(palette().color(QPalette::Active, text));
    Qt::Alignment horizontal = colAlignment_[static_cast<std::size_t>(col)] & Qt::AlignHorizontal_Mask;
    if (row == 0 || !horizontal)
        horizontal = (row != 0 && LooksNumeric(cell->text())) ? Qt::AlignRight : Qt::AlignLeft;
    cell->setTextAlignment(horizontal | Qt::AlignVCenter);
}

void FlexGrid::mousePressEvent(QMouseEvent* event)
{
    // The event counts from the viewport's corner, while MouseDown reports from the grid's own.
    // rowAt() below needs the viewport position, and its -1 for empty space leaves the selection
    // alone.
    const QPoint inGrid = viewport()->mapTo(this, event->position().toPoint());
    const int row = rowAt(event->position().toPoint().y());
    if (row >= 1 && (event->button() == Qt::LeftButton || event->button() == Qt::RightButton))
        SetRowSel(row);
    setFocus(Qt::MouseFocusReason);
    // Sent after the selection has moved, so a listener finds RowSel() already on the clicked row.
    emit MouseDown(event->button(), Twips(inGrid.x()), Twips(inGrid.y()));
    event->accept();
}

void FlexGrid::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    // A button released outside the viewport after a drag is no click.
    if (event->button() == Qt::LeftButton && viewport()->rect().contains(event->position().toPoint()))
        emit Click();
}

void FlexGrid::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends this event in place of the second press, so the press handling is run from here.
    mousePressEvent(event);
    const int row = rowAt(event->position().toPoint().y());
    if (event->button() == Qt::LeftButton && row >= 1)
        emit DoubleClick(row);
}

void FlexGrid::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
}

void FlexGrid::keyPressEvent(QKeyEvent* event)
{
    // At either end of the grid the key goes to the base class instead. With nothing selected,
    // Down picks row 1.
    if (event->key() == Qt::Key_Up && rowSel_ > 1) {
        SetRowSel(rowSel_ - 1);
        scrollToItem(item(rowSel_, 0));
    } else if (event->key() == Qt::Key_Down && rowSel_ + 1 < rowCount()) {
        SetRowSel(rowSel_ + 1);
        scrollToItem(item(rowSel_, 0));
    } else {
        QTableWidget::keyPressEvent(event);
    }
}

} // namespace vp
