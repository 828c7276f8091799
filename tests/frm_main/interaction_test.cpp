/*
 * Drives the main window with synthetic key presses, clicks and tooltip events, and checks that
 * the row ticks, the core's selected count and the number in the status bar agree. The fixture's
 * helpers count rows from 1, with 0 standing for the header, while model indexes and the core's
 * list count from 0, so row 3 is model row 2. Most tests fill the grid through AddPackage; the
 * refresh test scans real files instead and acts in the middle of the scan. URLs that the window
 * opens are caught by a recorder in place of the desktop.
 */
#include "window_fixture.h"

#include <QDesktopServices>
#include <QHeaderView>
#include <QHelpEvent>
#include <QToolTip>
#include <QUrl>
#include <set>

namespace {

class InteractionTest : public WindowTest {
protected:
    // Three unchecked rows; the grid shown with nothing current.
    ObservedWindow& ThreeRows() {
        ObservedWindow& w = ShownWindow();
        // The file name serves as the title too, so no row counts as blank and the order is
        // predictable.
        for (const char* f : {"a.zip", "b.zip", "c.zip"}) {
            AddPackage(f, f);
        }
        Settle();
        w.StringGrid1()->setFocus();
        return w;
    }
    void MakeCurrent(ObservedWindow& w, int row, int col) {
        w.StringGrid1()->setCurrentIndex(IndexOf(row, col));
    }
    // The point is in viewport coordinates, so clicks built from it must be sent to the grid's
    // viewport and not to the grid.
    QPoint CellCentre(ObservedWindow& w, int row, int col) {
        return w.StringGrid1()->visualRect(IndexOf(row, col)).center();
    }
    // Reads the number the user sees, so that tests can compare it with the core's own count.
    static std::string Panel6(ObservedWindow& w) {
        return w.StatusBar1()->PanelText(PanelSelected).toStdString();
    }
};

// Space on any column, and a click on the check box column, toggle the row once.
TEST_F(InteractionTest, SpaceTogglesTheCurrentRowFromAnyColumnOnce) {
    // Starts from both states, since a handler that only ever sets the tick would pass the
    // unticked cases. Column 0 is included because an item view may handle Space on a check box
    // itself.
    struct Case {
        bool before;
        int col;
    } cases[] = {{false, 2}, {true, 2}, {false, 0}, {true, 0}, {false, 1}, {false, 3}, {true, 4}};
    ObservedWindow& w = ThreeRows();
    for (const auto& c : cases) {
        SetChecked(3, c.before);
        // Taken after the row is set up, so the expected count is relative: from a ticked row it
        // goes from 1 to 0, from an unticked one from 0 to 1. A key handled twice would leave both
        // the tick and the count as they were.
        const int count = w.Core().SelectedCount();
        MakeCurrent(w, 3, c.col);
        QTest::keyClick(w.StringGrid1(), Qt::Key_Space);
        const int change = c.before ? -1 : +1;
        EXPECT_EQ(IsChecked(3), !c.before) << c.before << " col " << c.col;
        EXPECT_EQ(w.Core().SelectedCount(), count + change) << c.before << " col " << c.col;
        EXPECT_EQ(Panel6(w), std::to_string(count + change));
        EXPECT_FALSE(IsChecked(2));                          // no other row moves
        EXPECT_EQ(w.StringGrid1()->currentIndex().row(), 2); // the current row stays
    }
    EXPECT_TRUE(HandlerErrors().empty());
}

TEST_F(InteractionTest, SecondSpaceUnchecksAgain) {
    ObservedWindow& w = ThreeRows();
    MakeCurrent(w, 3, 2); // "Version" of row 3
    QTest::keyClick(w.StringGrid1(), Qt::Key_Space);
    EXPECT_TRUE(IsChecked(3));
    EXPECT_EQ(w.Core().SelectedCount(), 1);
    // The current row is not set again, so this also needs the first Space to have left it in
    // place.
    QTest::keyClick(w.StringGrid1(), Qt::Key_Space);
    EXPECT_FALSE(IsChecked(3));
    EXPECT_EQ(w.Core().SelectedCount(), 0);
    EXPECT_EQ(Panel6(w), "0");
}

TEST_F(InteractionTest, ClicksToggleOnlyInTheCheckBoxColumn) {
    struct Case {
        int col;
        bool toggles;
    } cases[] = {{0, true}, {1, false}, {2, false}, {3, false}, {4, false}};
    ObservedWindow& w = ThreeRows();
    for (const auto& c : cases) {
        // Tick and panel are both reset, or the "1" left by the column 0 case would spoil the
        // column 1 case, which expects "0".
        SetChecked(2, false);
        w.StatusBar1()->SetPanelText(PanelSelected, "0");
        QTest::mouseClick(w.StringGrid1()->viewport(), Qt::LeftButton, {}, CellCentre(w, 2, c.col));
        EXPECT_EQ(IsChecked(2), c.toggles) << c.col;
        EXPECT_EQ(w.Core().SelectedCount(), c.toggles ? 1 : 0) << c.col;
        EXPECT_EQ(Panel6(w), c.toggles ? "1" : "0") << c.col;
        EXPECT_EQ(w.StringGrid1()->currentIndex().row(), 1); // the click made row 2 current
    }
    // A right click does not toggle.
    SetChecked(2, false);
    // Aimed at column 0, where a left click would toggle.
    QTest::mouseClick(w.StringGrid1()->viewport(), Qt::RightButton, {}, CellCentre(w, 2, 0));
    EXPECT_FALSE(IsChecked(2));
}

TEST_F(InteractionTest, ClickOnACheckedBoxUnchecksIt) {
    ObservedWindow& w = ShownWindow();
    // Begins with a ticked row, the direction that the test of the columns above does not cover.
    AddPackage("a.zip", "A", true);
    Settle();
    ASSERT_EQ(w.Core().SelectedCount(), 1);
    QTest::mouseClick(w.StringGrid1()->viewport(), Qt::LeftButton, {}, CellCentre(w, 1, 0));
    EXPECT_FALSE(IsChecked(1));
    EXPECT_EQ(w.Core().SelectedCount(), 0);
    EXPECT_EQ(Panel6(w), "0");
}

TEST_F(InteractionTest, HeaderRowIsInert) {
    ObservedWindow& w = ThreeRows();
    // With no current cell, Space has no row to act on. The assertion makes sure the test really
    // starts from that state.
    w.StringGrid1()->selectionModel()->clearCurrentIndex();
    ASSERT_FALSE(w.StringGrid1()->currentIndex().isValid());
    QTest::keyClick(w.StringGrid1(), Qt::Key_Space);
    QHeaderView* header = w.StringGrid1()->horizontalHeader();
    // 12 pixels into the first section, which is the header above the check boxes, where a click
    // might be taken for one on a row.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(0) + 12, 13));
    QTest::keyClick(header, Qt::Key_Space);
    for (int row = 1; row <= 3; ++row) {
        EXPECT_FALSE(IsChecked(row));
    }
    EXPECT_EQ(w.Core().SelectedCount(), 0);
    EXPECT_EQ(Panel6(w), "0");
}

TEST_F(InteractionTest, TypingLettersDoesNotMoveTheCurrentRow) {
    ObservedWindow& w = ThreeRows();
    // An item view normally searches for typed text in the current column. Column 4 holds the file
    // names, so "c" would jump to "c.zip" in the third row if that search were active.
    MakeCurrent(w, 1, 4);
    QTest::keyClicks(w.StringGrid1(), "c");
    EXPECT_EQ(w.StringGrid1()->currentIndex().row(), 0);
    EXPECT_EQ(w.Core().SelectedCount(), 0);
}

// A row without a title tells why when the pointer rests on it, over any of its cells; a row
// with a title shows no tooltip, and the grid paints the same either way.
TEST_F(InteractionTest, BlankRowTellsWhyInItsTooltip) {
    ObservedWindow& w = ShownWindow();
    using tovimo::BlankKind;
    AddPackage("good.zip", "Good");
    AddBlankPackage("broken.zip", {BlankKind::NotWellFormed, "w/config.xml", 3, {}});
    AddBlankPackage("text.zip", {BlankKind::NotZip, {}, 0, {}});
    AddPackage("silent.zip"); // its reader says nothing
    struct Case {
        const char* file;
        QString tip; // empty: none
    } cases[] = {
        {"good.zip", {}},
        {"broken.zip", "w/config.xml is not well-formed (line 3)"},
        {"text.zip", "not a ZIP archive"},
        {"silent.zip", "cannot be read"},
    };
    TStringGrid* grid = w.StringGrid1();
    for (const auto& c : cases) {
        // Looked up by file name, so the test does not depend on where the blank rows are sorted.
        const int row = RowOf(c.file);
        ASSERT_GT(row, 0) << c.file;
        for (int col = 0; col < tovimo::ColumnCount; ++col) {
            SCOPED_TRACE(std::string(c.file) + " col " + std::to_string(col));
            // Each cell is checked twice, first for what the model offers and then for what the
            // grid really shows. An invalid variant counts as no tooltip.
            const QVariant tip = w.Model().data(IndexOf(row, col), Qt::ToolTipRole);
            EXPECT_EQ(tip.isValid() ? tip.toString() : QString(), c.tip);
            QToolTip::hideText();
            const QPoint at = grid->visualRect(IndexOf(row, col)).center();
            // Sent straight to the viewport, which spares the test the delay of a resting pointer.
            // The event needs the same point in viewport and in screen coordinates.
            QHelpEvent help(QEvent::ToolTip, at, grid->viewport()->mapToGlobal(at));
            QCoreApplication::sendEvent(grid->viewport(), &help);
            EXPECT_EQ(QToolTip::isVisible() ? QToolTip::text() : QString(), c.tip);
        }
    }
    QToolTip::hideText();
}

TEST_F(InteractionTest, SelectAllAndDeselectAll) {
    ObservedWindow& w = ThreeRows();
    // One row is ticked beforehand, so a count that simply added the three rows would end at 4
    // instead of 3.
    SetChecked(2, true);
    QTest::mouseClick(w.Button1(), Qt::LeftButton);
    for (int row = 1; row <= 3; ++row) {
        EXPECT_TRUE(IsChecked(row));
    }
    EXPECT_EQ(w.Core().SelectedCount(), 3);
    EXPECT_EQ(Panel6(w), "3");
    QTest::mouseClick(w.Button2(), Qt::LeftButton);
    for (int row = 1; row <= 3; ++row) {
        EXPECT_FALSE(IsChecked(row));
    }
    EXPECT_EQ(w.Core().SelectedCount(), 0);
    EXPECT_EQ(Panel6(w), "0");
    // Neither writes the selection file at once (a change of ticks is written a second later).
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "selected.txt"));
}

TEST_F(InteractionTest, SelectAllOnAnEmptyCatalogueShowsZero) {
    ObservedWindow& w = ShownWindow();
    w.StatusBar1()->SetPanelText(PanelSelected, "5"); // whatever it showed, there are no rows
    for (QPushButton* b : {w.Button1(), w.Button2()}) {
        QTest::mouseClick(b, Qt::LeftButton);
        EXPECT_EQ(w.Core().SelectedCount(), 0);
        EXPECT_EQ(Panel6(w), "0");
    }
}

// QDesktopServices calls its handler by the slot's name through the meta-object system, so this
// has to be a QObject with Q_OBJECT, and the moc output is included at the end.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.push_back(url); }
};

TEST_F(InteractionTest, WidgetsFolderOpensTheFolderAndNothingWhenItIsGone) {
    UrlRecorder recorder;
    // From here on file URLs reach the recorder, and no file manager opens during the test.
    QDesktopServices::setUrlHandler("file", &recorder, "open");
    ObservedWindow& w = ShownWindow();
    QTest::mouseClick(w.Button4(), Qt::LeftButton);
    ASSERT_EQ(recorder.opened.size(), 1u);
    EXPECT_EQ(std::filesystem::path(recorder.opened[0].toLocalFile().toStdString()),
              dir.path() / "widgets");
    // With the folder gone the click must open nothing, so the count of recorded URLs stays at 1,
    // and it must not raise an error either.
    std::filesystem::remove_all(dir.path() / "widgets");
    QTest::mouseClick(w.Button4(), Qt::LeftButton);
    EXPECT_EQ(recorder.opened.size(), 1u);
    EXPECT_TRUE(HandlerErrors().empty());
    // The handler applies to the whole process, so it is taken out again for the tests that
    // follow.
    QDesktopServices::unsetUrlHandler("file");
}

TEST_F(InteractionTest, RefreshIsRefusedWhileAScanRuns) {
    for (const char* f : {"a.zip", "b.zip", "c.zip"}) {
        dir.Write(std::string("widgets/") + f, "not an archive");
    }
    // Names all three files, so each row should come out of the scan ticked.
    dir.Write("selected.txt", "a.zip\r\nb.zip\r\nc.zip\r\n");
    ObservedWindow& w = ShownWindow();
    int refreshes = 0;
    // Acts when exactly one of the three rows is in, so the click falls in the middle of the scan.
    // The counter is raised before the click, which keeps a nested call of the hook from clicking
    // again.
    w.onYield = [&] {
        if (w.Model().rowCount() == 1 && refreshes == 0) {
            ++refreshes;
            QTest::mouseClick(w.Button3(), Qt::LeftButton);
        }
    };
    Scan(w);
    // Shows that the hook did fire; without this the test could pass with no click made.
    EXPECT_EQ(refreshes, 1);
    ASSERT_EQ(w.Model().rowCount(), 3); // every package once
    // A set drops duplicates, so three names in three rows mean that each package is there once,
    // whatever the order.
    std::set<std::string> files;
    for (int row = 1; row < 4; ++row) {
        files.insert(w.Core().Widgets().At(row - 1).fileName);
        EXPECT_TRUE(IsChecked(row)) << row; // no tick was dropped
    }
    EXPECT_EQ(files, (std::set<std::string>{"a.zip", "b.zip", "c.zip"}));
    EXPECT_EQ(w.Core().SelectedCount(), 3);

    // Once the scan is over, Refresh runs again and starts from the rows' ticks.
    w.onYield = nullptr;
    SetChecked(1, false);
    // Remembered by file name, because the rescan may put the package in another row.
    const std::string unticked = w.Core().Widgets().At(0).fileName;
    QTest::mouseClick(w.Button3(), Qt::LeftButton);
    // The click may return before the new scan is done, so the rows are read only after this wait.
    WaitForScan(w);
    ASSERT_EQ(w.Model().rowCount(), 3);
    for (int row = 1; row < 4; ++row) {
        const bool isUnticked = w.Core().Widgets().At(row - 1).fileName == unticked;
        EXPECT_EQ(IsChecked(row), !isUnticked);
    }
    EXPECT_EQ(w.Core().SelectedCount(), 2);
}

} // namespace

#include "interaction_test.moc"
