/*
 * Paints the grid into an image and checks its pixels against the expected colours and cell
 * rectangles. A test shows the window, adds packages, takes the image with Paint() or Render(),
 * and then asks Cell() for rectangles in that image's coordinates. Ink() reduces a region to the
 * bounds of whatever was drawn on the background, which is how icons, titles and check boxes are
 * located. Adding a package rescans the folder and can move rows, so the image and the rectangles
 * have to be taken after the last one.
 */
#include "window_fixture.h"

#include <QHeaderView>
#include <QPainter>

using tovimo::ColCheck;
using tovimo::ColTitle;

namespace {

// qRgb sets alpha to 255, as pixel() does for the RGB32 images from Render(), so the two can be
// compared with a plain ==.
const QRgb kAlternate = qRgb(205, 236, 254);

// With a single colour, stretching cannot blend in other shades, so the painted pixels can be
// compared exactly.
QImage SolidIcon(int width, int height, QColor colour) {
    QImage icon(width, height, QImage::Format_ARGB32);
    icon.fill(colour);
    return icon;
}

// The smallest rectangle holding every pixel of `area` that is not `background`.
QRect Ink(const QImage& image, const QRect& area, QRgb background) {
    // Starts as a null rectangle, which the first differing pixel replaces. Pixels at (5, 7) and
    // (9, 8) give left 5, top 7, width 5 and height 2; when nothing differs the result stays
    // empty.
    QRect ink;
    // QRect's bottom() and right() are the last pixels inside the rectangle, hence the <= in both
    // loops.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (image.pixel(x, y) != background) {
                ink |= QRect(x, y, 1, 1);
            }
        }
    }
    return ink;
}

// Rows count from 1 as in the fixture, while columns count from 0.
class PaintingTest : public WindowTest {
protected:
    // The grid as it paints itself with no row selected.
    QImage Paint() {
        // Clears the current cell as well as the selection. A row left selected would be painted
        // in the highlight colour, and every comparison with its background would fail.
        Window().StringGrid1()->selectionModel()->clear();
        Settle();
        return Render(Window().StringGrid1());
    }
    // A cell's rectangle in the grid's own coordinates (the header row sits above the rows).
    QRect Cell(int row, int col) {
        TStringGrid* g = Window().StringGrid1();
        // visualRect() answers in viewport coordinates, but the image covers the whole grid with
        // its header, so the viewport's offset is added.
        return g->visualRect(IndexOf(row, col)).translated(g->viewport()->pos());
    }
    QRgb Base() { return Window().StringGrid1()->palette().color(QPalette::Base).rgb(); }
    // Row 1 gives 0 and takes the base colour; row 2 gives 1 and takes the alternate one.
    QRgb Background(int row) { return (row - 1) % 2 == 1 ? kAlternate : Base(); }
};

TEST_F(PaintingTest, AlternateRowsAndNoLineBetweenRows) {
    ShownWindow();
    for (int i = 1; i <= 5; ++i) {
        AddPackage("p" + std::to_string(i) + ".zip");
    }
    const QImage image = Paint();
    // Down the right part of the description column, away from its text and its grid line.
    const QRect description = Cell(1, 3);
    for (int x : {description.right() - 10, description.right() - 1}) {
        for (int row = 1; row <= 5; ++row) {
            const QRect cell = Cell(row, 3);
            ASSERT_EQ(cell.height(), 46);
            // Runs through all 46 pixel rows of the cell, the last one included, so a line between
            // two rows could not go unnoticed.
            for (int y = cell.top(); y <= cell.bottom(); ++y) {
                ASSERT_EQ(image.pixel(x, y), Background(row))
                    << "row " << row << " y " << y - cell.top() << " x " << x;
            }
        }
    }
    // Rows 2 and 4 carry the alternate colour in every column, away from text and lines.
    for (int col = 0; col < 5; ++col) {
        for (int row = 1; row <= 5; ++row) {
            const QRect cell = Cell(row, col);
            EXPECT_EQ(image.pixel(cell.left() + 1, cell.top() + 1), Background(row))
                << "row " << row << " col " << col;
        }
    }
}

TEST_F(PaintingTest, VerticalLinesBetweenColumnsAndALineUnderTheHeader) {
    ShownWindow();
    AddPackage("a.zip");
    AddPackage("b.zip");
    const QImage image = Paint();
    for (int row = 1; row <= 2; ++row) {
        for (int col = 0; col < 5; ++col) {
            const QRect cell = Cell(row, col);
            // The vertical line takes the cell's last pixel column, which is why other tests leave
            // that column out.
            const QRgb line = image.pixel(cell.right(), cell.center().y());
            EXPECT_NE(line, Background(row)) << "row " << row << " col " << col;
            // The line has to be darker, not just different. For the alternate colour qGray gives
            // (205 * 11 + 236 * 16 + 254 * 5) / 32 = 228, so the line has to stay below that.
            EXPECT_LT(qGray(line), qGray(Background(row))) << "row " << row << " col " << col;
        }
    }
    // The header's bottom pixel row is darker than its middle, across the description column.
    const int headerBottom = Window().StringGrid1()->horizontalHeader()->height() - 1;
    const QRect description = Cell(1, 3);
    const int x = description.left() + description.width() / 2;
    EXPECT_LT(qGray(image.pixel(x, headerBottom)), qGray(image.pixel(x, headerBottom / 2)));
}

// Icons fill exactly the 49 x 40 box 3 pixels in from the title cell's top-left corner.
TEST_F(PaintingTest, IconsAreStretchedIntoTheBox) {
    // Covers enlarging, shrinking, a single pixel and an exact fit. The 300 x 100 icon would be
    // only 16 pixels high if its proportions were kept, so it shows that they are not.
    struct Case {
        int width, height;
        QColor colour;
    } cases[] = {
        {16, 16, QColor(200, 20, 20)},
        {300, 100, QColor(20, 160, 40)},
        {1, 1, QColor(20, 20, 200)},
        {49, 40, QColor(120, 0, 120)},
    };
    ShownWindow();
    int n = 0;
    for (const auto& c : cases) {
        AddPackage("i" + std::to_string(n++) + ".zip", {}, false,
                   SolidIcon(c.width, c.height, c.colour));
    }
    const QImage image = Paint();
    n = 0;
    for (const auto& c : cases) {
        // Looked up by name, because a package's row need not follow the order in which it was
        // added.
        const int row = RowOf("i" + std::to_string(n++) + ".zip");
        const QRect cell = Cell(row, ColTitle);
        const QRect box(cell.left() + 3, cell.top() + 3, 49, 40);
        // These packages have no title, so the icon is the only ink once the grid line's column is
        // cut off.
        EXPECT_EQ(Ink(image, cell.adjusted(0, 0, -1, 0), Background(row)), box)
            << c.width << "x" << c.height;
        // The bounds alone would also fit a hollow frame, so all 49 * 40 = 1960 pixels are
        // compared. Counting them gives one failure message per icon instead of one per pixel.
        int wrong = 0;
        for (int y = box.top(); y <= box.bottom(); ++y) {
            for (int x = box.left(); x <= box.right(); ++x) {
                wrong += image.pixel(x, y) != c.colour.rgb();
            }
        }
        EXPECT_EQ(wrong, 0) << c.width << "x" << c.height;
    }
}

TEST_F(PaintingTest, TitleStartsAt62AndIsCentredVertically) {
    ShownWindow();
    AddPackage("clock.zip", "Clock");
    AddPackage("with-icon.zip", "Clock", false, SolidIcon(8, 8, Qt::black));
    const QImage image = Paint();
    for (int row : {1, 2}) {
        const QRect cell = Cell(row, ColTitle);
        // Starts at 55, past the icon box, which ends at 51. Taking 56 off the width also leaves
        // out the grid line in the last column.
        const QRect textArea(cell.left() + 55, cell.top(), cell.width() - 56, cell.height());
        const QRect ink = Ink(image, textArea, Background(row));
        ASSERT_FALSE(ink.isEmpty()) << row;
        EXPECT_GE(ink.left(), cell.left() + 62) << row;
        EXPECT_LE(ink.left(), cell.left() + 64) << row; // the glyph's own side bearing
        const int h = QFontMetrics(Window().StringGrid1()->font()).height();
        // The top of a text line centred in the cell: a cell at 100 with height 46 and a font
        // height of 16 gives (100 + 100 + 46 - 16) / 2 = 115.
        const int top = (cell.top() + cell.top() + cell.height() - h) / 2;
        EXPECT_GE(ink.top(), top) << row;
        EXPECT_LE(ink.bottom(), top + h - 1) << row;
        EXPECT_LE(std::abs(ink.center().y() - cell.center().y()), 4) << row;
    }
    // Without an icon the box shows only the background.
    const int row = RowOf("clock.zip");
    const QRect cell = Cell(row, ColTitle);
    // The strip is 60 wide and the title starts at 62, so the text cannot count as ink here.
    EXPECT_TRUE(
        Ink(image, QRect(cell.left(), cell.top(), 60, cell.height()), Background(row)).isEmpty());
}

TEST_F(PaintingTest, RowWithoutIconOrTitleShowsOnlyBackground) {
    ShownWindow();
    // With neither title nor icon the fixture registers nothing for the file, so its reader
    // returns false and the row stays blank.
    AddPackage("broken.zip");
    AddPackage("broken2.zip");
    const QImage image = Paint();
    for (int row : {1, 2}) {
        const QRect cell = Cell(row, ColTitle).adjusted(0, 0, -1, 0); // less the grid line
        EXPECT_TRUE(Ink(image, cell, Background(row)).isEmpty()) << row;
    }
}

TEST_F(PaintingTest, CheckBoxesShowTheirStateCentred) {
    ShownWindow();
    AddPackage("a.zip");
    AddPackage("b.zip");
    AddPackage("c.zip");
    AddPackage("d.zip");
    SetChecked(1, true);
    SetChecked(3, false);
    SetChecked(4, true);
    const QImage image = Paint();
    auto box = [&](int row) {
        // Without the grid line, the copies differ only in what the cell itself paints.
        const QRect cell = Cell(row, ColCheck).adjusted(0, 0, -1, 0);
        return image.copy(cell);
    };
    // Rows 1 and 3 share a background; row 4 is an alternate row like row 2.
    EXPECT_NE(box(1), box(3)); // checked and unchecked differ
    EXPECT_NE(box(2), box(4));
    for (int row : {1, 3}) {
        const QRect cell = Cell(row, ColCheck).adjusted(0, 0, -1, 0);
        const QRect ink = Ink(image, cell, Background(row));
        ASSERT_FALSE(ink.isEmpty()) << row;
        // One pixel of slack, because center() rounds down when a width or height is even.
        EXPECT_LE(std::abs(ink.center().x() - cell.center().x()), 1) << row;
        EXPECT_LE(std::abs(ink.center().y() - cell.center().y()), 1) << row;
    }
}

TEST_F(PaintingTest, SelectedRowIsHighlightedAcrossItsWidth) {
    ObservedWindow& w = ShownWindow();
    AddPackage("a.zip", "A", false, SolidIcon(4, 4, Qt::black));
    AddPackage("b.zip", "B");
    Settle();
    w.StringGrid1()->selectRow(1); // row 2, an alternate row
    Settle();
    // Paint() would clear the selection under test, so the grid is rendered directly.
    const QImage image = Render(w.StringGrid1());
    // The palette may hold different highlight colours for active and inactive windows, and
    // whether this one is active depends on the platform, so the group is chosen at run time.
    const QColor highlight = w.StringGrid1()->palette().color(
        w.isActiveWindow() ? QPalette::Active : QPalette::Inactive, QPalette::Highlight);
    for (int col = 0; col < 5; ++col) {
        const QRect cell = Cell(2, col);
        EXPECT_EQ(image.pixel(cell.left() + 1, cell.top() + 1), highlight.rgb()) << col;
        EXPECT_EQ(image.pixel(cell.right() - 2, cell.bottom()), highlight.rgb()) << col;
    }
    // The row above has to keep its own background, so the highlight does not spill over.
    EXPECT_EQ(image.pixel(Cell(1, 3).right() - 2, Cell(1, 3).top() + 1), Base());
}

} // namespace
