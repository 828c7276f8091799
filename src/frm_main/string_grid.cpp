/*
 * Draws every cell through GridDelegate, which calls back into PaintCell, and routes mouse and
 * keyboard toggles through the one method ToggleCheckBox. The canvas carries state between the
 * painting steps: PrepareCanvas sets brush and pen, DefaultDrawCell fills and writes with them,
 * and drawCell listeners receive them unchanged. A toggle only asks the model through setData;
 * nothing is stored or repainted here.
 */
#include "string_grid.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStyleOptionViewItem>

TStringGrid::TStringGrid(QWidget* parent) : QTableView(parent) {
    // setItemDelegate takes no ownership; the grid deletes the delegate because it is its parent.
    setItemDelegate(new GridDelegate(this));
}

void TStringGrid::PrepareCanvas(QPainter& canvas, const QStyleOptionViewItem& option,
                                int aRow) const {
    const QPalette::ColorGroup group =
        (option.state & QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;
    if (option.state & QStyle::State_Selected) {
        canvas.setBrush(option.palette.brush(group, QPalette::Highlight));
        canvas.setPen(option.palette.color(group, QPalette::HighlightedText));
    } else {
        // Selection comes before striping. Grid row 1 gives 0 and keeps the base colour, row 2
        // gives 1 and gets the alternate one.
        if ((aRow - 1) % 2 == 1) {
            canvas.setBrush(QColor::fromRgb(AlternateColor));
        } else {
            canvas.setBrush(option.palette.brush(group, QPalette::Base));
        }
        canvas.setPen(option.palette.color(group, QPalette::Text));
    }
}

void TStringGrid::DefaultDrawCell(QPainter& canvas, int aCol, int aRow, const QRect& aRect,
                                  QStyle::State aState) const {
    canvas.fillRect(aRect, canvas.brush());
    // The header row, or a grid without a model, gets its background only.
    if (model() == nullptr || aRow < 1) {
        return;
    }
    const QModelIndex index = model()->index(aRow - 1, aCol);
    if (!index.isValid()) {
        return;
    }
    if (index.flags() & Qt::ItemIsUserCheckable) {
        const auto check = static_cast<Qt::CheckState>(index.data(Qt::CheckStateRole).toInt());
        QStyleOptionViewItem box;
        box.initFrom(this);
        const int w = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this);
        const int h = style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this);
        // Centres the indicator: one 13 wide in a cell 50 wide starts 18 pixels from the left.
        box.rect = QRect(aRect.left() + (aRect.width() - w) / 2,
                         aRect.top() + (aRect.height() - h) / 2, w, h);
        box.state = (aState & QStyle::State_Enabled) | QStyle::State_Enabled;
        box.state |= check == Qt::Checked     ? QStyle::State_On
                     : check == Qt::Unchecked ? QStyle::State_Off
                                              : QStyle::State_NoChange;
        box.checkState = check;
        box.features |= QStyleOptionViewItem::HasCheckIndicator;
        style()->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &box, &canvas, this);
        // A check box cell never shows text, even if the model has some for it.
        return;
    }
    const QString text = index.data(Qt::DisplayRole).toString();
    // Cells without display text, such as GridModel's titles, are left to drawCell listeners.
    if (!text.isEmpty()) {
        canvas.drawText(aRect.adjusted(TextPadding, 0, -TextPadding, 0),
                        Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }
}

void TStringGrid::PaintCell(QPainter& painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    const int aCol = index.column();
    const int aRow = index.row() + 1;
    painter.save();
    painter.setClipRect(option.rect); // a cell never paints over its neighbours
    PrepareCanvas(painter, option, aRow);
    DefaultDrawCell(painter, aCol, aRow, option.rect, option.state);
    // Emitted inside the save and restore pair, so listeners draw over the default painting with
    // the cell's clip, and whatever they change on the painter is undone afterwards.
    emit drawCell(painter, aCol, aRow, option.rect, option.state);
    painter.restore();

    // Vertical lines between columns only: no line between package rows.
    const auto grid =
        static_cast<QRgb>(style()->styleHint(QStyle::SH_Table_GridLineColor, &option, this));
    painter.save();
    painter.setPen(QColor::fromRgba(grid));
    // Drawn last, on the cell's own rightmost pixel column, so neither the background nor a
    // listener can cover it.
    painter.drawLine(option.rect.topRight(), option.rect.bottomRight());
    painter.restore();
}

void TStringGrid::ToggleCheckBox(const QModelIndex& index) {
    if (!index.isValid() || !(index.flags() & Qt::ItemIsUserCheckable)) {
        return;
    }
    const auto now = static_cast<Qt::CheckState>(index.data(Qt::CheckStateRole).toInt());
    // The wanted state is passed along, but a model may treat the call as a bare request, as
    // GridModel does.
    model()->setData(index, now == Qt::Checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

void TStringGrid::keyboardSearch(const QString&) {
    // Typing does not move the current row.
}

void TStringGrid::keyPressEvent(QKeyEvent* event) {
    const QString text = event->text();
    // Keys that type nothing, such as the arrows, go straight to the table view and raise no
    // keyPress.
    if (text.isEmpty()) {
        QTableView::keyPressEvent(event);
        return;
    }
    QChar key = text.front();
    // The character is passed by reference, so a directly connected slot can replace it before the
    // test below: if a space is changed to something else, nothing is toggled here. The table view
    // still gets the original event.
    emit keyPress(key);
    if (key == QLatin1Char(' ')) {
        // The grid's own toggle on the check box column; other columns are left to keyPress.
        const QModelIndex current = currentIndex();
        if (current.isValid() && current.column() == 0) {
            ToggleCheckBox(current);
        }
        // Space ends here on every column, so the table view's own handling of it cannot also
        // change the selection.
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void TStringGrid::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    if (event->size() != event->oldSize()) {
        emit resized();
    }
}

GridDelegate::GridDelegate(TStringGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

void GridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    grid_->PaintCell(*painter, option, index);
}

// A left button release anywhere in the cell toggles it, not just one on the indicator. Returning
// true tells the view that the event is used up; other events, key presses included, return false,
// so the space key is handled in keyPressEvent alone.
bool GridDelegate::editorEvent(QEvent* event, QAbstractItemModel*,
                               const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (!(index.flags() & Qt::ItemIsUserCheckable)) {
        return false;
    }
    switch (event->type()) {
    case QEvent::MouseButtonRelease: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton ||
            !option.rect.contains(mouse->position().toPoint())) {
            return false;
        }
        grid_->ToggleCheckBox(index);
        return true;
    }
    case QEvent::MouseButtonDblClick:
        return true; // each click of a double click has toggled already
    default:
        return false;
    }
}
