// A grid in the manner of the old flex grids: row 0 and column 0 are fixed (drawn as
// headers) and count in Rows() and Cols(); texts are addressed by row and column; column
// widths are in twips. Cells are read-only; a click on a row below the header selects it.
#pragma once

#include <QMouseEvent>
#include <QTableWidget>

namespace vp {

class FlexGrid : public QTableWidget {
    Q_OBJECT
public:
    static constexpr int RowHeight = 240; // twips

    explicit FlexGrid(QWidget* parent);

    int Rows() const { return rowCount(); }
    void SetRows(int rows);
    int Cols() const { return columnCount(); }
    void SetCols(int cols);
    // Empties every cell; rows and columns stay.
    void Clear();

    QString TextMatrix(int row, int col) const;
    void SetTextMatrix(int row, int col, const QString& text);

    // The alignment of the cells below the header in a column. Unset, a column is "general":
    // numbers to the right, other text to the left, both centred vertically.
    void SetColAlignment(int col, Qt::Alignment alignment);
    Qt::Alignment CellAlignment(int row, int col) const;

    int ColWidth(int col) const; // twips
    void SetColWidth(int col, int twips);

    // The selected row; 0 (the header row) when none is selected.
    int RowSel() const { return rowSel_; }
    void SetRowSel(int row);

signals:
    // A mouse button went down on the grid, at `x`, `y` twips inside it.
    void MouseDown(Qt::MouseButton button, int x, int y);
    // The left button was released on the grid.
    void Click();
    // The left button was pressed twice on row `row` below the header.
    void DoubleClick(int row);
    // The selected row changed (0: none).
    void RowSelChanged(int row);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QTableWidgetItem* Cell(int row, int col);
    void StyleCell(int row, int col);

    std::vector<Qt::Alignment> colAlignment_;
    std::vector<int> colWidth_;
    int rowSel_ = 0;
};

} // namespace vp
