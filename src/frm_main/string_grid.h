#pragma once
// StringGrid1: the widget grid, a table view whose row 0 is its header row.
//
// Grid rows are numbered as the catalogue numbers them: the header is row 0 and model row i is
// grid row i + 1. Each cell is painted in two stages: the grid's default painting (background
// for the cell's state, check box or text), then the drawCell signal with the prepared canvas,
// then the grid lines. Column 0 is the check box column: a left click on one of its cells and
// the space key on it toggle it through the model, once.

#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>

class QKeyEvent;

class TStringGrid : public QTableView {
    Q_OBJECT
public:
    // Every second package row (2, 4, 6, ...) has this background.
    static constexpr QRgb AlternateColor = 0xFFCDECFE; // RGB (205, 236, 254)
    // Distance of cell text from the cell's left edge.
    static constexpr int TextPadding = 3;

    explicit TStringGrid(QWidget* parent = nullptr);

    // The grid's default painting of one cell, on a canvas already prepared for the cell's state.
    void DefaultDrawCell(QPainter& canvas, int aCol, int aRow, const QRect& aRect,
                         QStyle::State aState) const;
    // The grid's own toggle of a check box cell: checked becomes unchecked, anything else checked.
    void ToggleCheckBox(const QModelIndex& index);
    // Paints one cell: prepares the canvas, default painting, drawCell, grid lines.
    void PaintCell(QPainter& painter, const QStyleOptionViewItem& option,
                   const QModelIndex& index) const;
    // The brush and pen a cell is painted with: selection, alternate or normal colours.
    void PrepareCanvas(QPainter& canvas, const QStyleOptionViewItem& option, int aRow) const;

    void keyboardSearch(const QString& search) override;

signals:
    void drawCell(QPainter& canvas, int aCol, int aRow, const QRect& aRect,
                  QStyle::State aState) const;
    void keyPress(QChar& key); // a typed character, before the grid acts on it
    void resized();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

// Hands the view's painting and mouse events on check boxes to the grid.
class GridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit GridDelegate(TStringGrid* grid);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    TStringGrid* grid_;
};
