/*
 * Pins down the look of the main window in pixels: where its controls sit, their captions, the
 * focus order, the grid's settings and the two rules that share out spare width. A typical test
 * shows the window at its first size of 848 x 498, changes one thing, lets the layout settle and
 * measures again. InClient gives positions in the window's own coordinates, while the buttons are
 * measured inside Panel1. The expected numbers depend on each other, so a change to one height or
 * width usually has to be carried through several tables.
 */
#include "window_fixture.h"

#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>

namespace {

// A control's place in the window's client area.
QRect InClient(const QWidget* window, const QWidget* control) {
    // mapTo works through any depth of nesting, while geometry() would give a place relative to
    // the direct parent.
    return {control->mapTo(window, QPoint(0, 0)), control->size()};
}

// One control's expected rectangle before and after the window grows by 152 in width and 62 in
// height. The name is the object name by which Control finds the widget.
struct Place {
    const char* name;
    QRect narrow;  // client area 848 x 498
    QRect widened; // client area 1000 x 560
};

class LayoutTest : public WindowTest {
protected:
    QWidget* Control(const std::string& name) {
        // Searches children at any depth, so the buttons inside Panel1 are found as well. An
        // unknown name gives null, so the tables must spell the object names exactly.
        return Window().findChild<QWidget*>(QString::fromStdString(name));
    }
};

TEST_F(LayoutTest, WindowCaptionSizeAndPlace) {
    ObservedWindow& w = ShownWindow();
    EXPECT_EQ(w.windowTitle(), "Tovimo Widgets v1.1");
    EXPECT_EQ(w.size(), QSize(848, 498));
    // Resizable: nothing pins the size.
    EXPECT_LT(w.minimumWidth(), 848);
    EXPECT_LT(w.minimumHeight(), 498);
    EXPECT_GT(w.maximumWidth(), 848);
    EXPECT_GT(w.maximumHeight(), 498);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    // Centred on the screen; the platform may place the frame rather than the client area there.
    const QPoint offCentre = w.geometry().center() - w.screen()->geometry().center();
    // Thickness of the frame's left and top edges; the other two sides are not needed and stay 0.
    const QMargins frame(w.geometry().left() - w.frameGeometry().left(),
                         w.geometry().top() - w.frameGeometry().top(), 0, 0);
    // The centre may be off by the frame's thickness, plus one pixel for rounding: with a left
    // edge of 4, up to 5 pixels pass.
    EXPECT_LE(std::abs(offCentre.x()), frame.left() + 1);
    EXPECT_LE(std::abs(offCentre.y()), frame.top() + 1);
}

TEST_F(LayoutTest, EveryControlInPlaceBeforeAndAfterWidening) {
    // The heights add up to the client area: 425 + 50 + 23 = 498. After widening, panel and status
    // bar keep their heights and the grid takes the rest, 560 - 73 = 487.
    const Place places[] = {
        {"StringGrid1", {0, 0, 848, 425}, {0, 0, 1000, 487}},
        {"Label1", {0, 0, 848, 425}, {0, 0, 1000, 487}},
        {"Panel1", {0, 425, 848, 50}, {0, 487, 1000, 50}},
        {"StatusBar1", {0, 475, 848, 23}, {0, 537, 1000, 23}},
    };
    // Buttons are placed inside Panel1: the left two stay, the right two follow its right edge.
    const Place buttons[] = {
        {"Button1", {16, 12, 98, 28}, {16, 12, 98, 28}},
        {"Button2", {128, 12, 106, 28}, {128, 12, 106, 28}},
        {"Button4", {598, 12, 127, 28}, {750, 12, 127, 28}},
        {"Button3", {742, 12, 91, 28}, {894, 12, 91, 28}},
    };
    ObservedWindow& w = ShownWindow();
    w.Label1()->setVisible(
        true); // hidden widgets are not laid out; the notice shares the grid's area
    Settle();
    // The narrow pass has to come first, because it measures the window at the size it was shown
    // with.
    for (bool widened : {false, true}) {
        if (widened) {
            w.resize(1000, 560);
            Settle();
        }
        for (const auto& p : places) {
            EXPECT_EQ(InClient(&w, Control(p.name)), widened ? p.widened : p.narrow)
                << p.name << (widened ? " widened" : "");
        }
        // geometry() is relative to the parent, here Panel1, which is what this table lists; the
        // places above are in window coordinates.
        for (const auto& p : buttons) {
            EXPECT_EQ(Control(p.name)->geometry(), widened ? p.widened : p.narrow)
                << p.name << (widened ? " widened" : "");
            // Distance from the panel's right edge, as the layout anchors it.
            const int fromRight = w.Panel1()->width() - Control(p.name)->geometry().right() - 1;
            // QRect::right() is the last pixel inside, one less than left plus width, hence the
            // extra 1 taken off above. For Button3 that is 848 - 832 - 1 = 15, and for Button4 848
            // - 724 - 1 = 123.
            if (std::string(p.name) == "Button3") {
                EXPECT_EQ(fromRight, 15);
            } else if (std::string(p.name) == "Button4") {
                EXPECT_EQ(fromRight, 123);
            }
        }
    }
}

TEST_F(LayoutTest, ProgressBarTakesTwentyPixelsAboveTheStatusBarWhileShown) {
    ObservedWindow& w = ShownWindow();
    EXPECT_FALSE(w.ProgressBar1()->isVisible());
    w.ProgressBar1()->setVisible(true);
    Settle();
    // The 20 pixels come from the grid, which shrinks from 425 to 405. The panel moves up to 405,
    // so the bar starts at 405 + 50 = 455 and ends at 475, where the status bar begins.
    EXPECT_EQ(InClient(&w, w.ProgressBar1()), QRect(0, 455, 848, 20));
    EXPECT_EQ(InClient(&w, w.Panel1()), QRect(0, 405, 848, 50));
    EXPECT_EQ(InClient(&w, w.StringGrid1()), QRect(0, 0, 848, 405));
    EXPECT_EQ(w.ProgressBar1()->minimum(), 0);
    EXPECT_EQ(w.ProgressBar1()->maximum(), 100);
    // Hiding the bar must give the grid its 20 pixels back.
    w.ProgressBar1()->setVisible(false);
    Settle();
    EXPECT_EQ(InClient(&w, w.StringGrid1()), QRect(0, 0, 848, 425));
}

TEST_F(LayoutTest, FirstShownStateAndCaptions) {
    // Not ShownWindow(), since the focus has to be read before the window is first shown;
    // focusWidget() already names the child that will get it.
    ObservedWindow& w = Window();
    EXPECT_EQ(w.focusWidget(), w.Button4()); // "Widgets Folder" has the first focus
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_TRUE(w.StringGrid1()->isVisible());
    EXPECT_FALSE(w.Label1()->isVisible());
    EXPECT_FALSE(w.ProgressBar1()->isVisible());
    EXPECT_EQ(w.Label1()->text(), "Add some widgets to widgets folder and click Refresh.");
    EXPECT_EQ(w.Label1()->alignment(), Qt::AlignCenter);
    const std::pair<QPushButton*, const char*> captions[] = {
        {w.Button1(), "Select All"},
        {w.Button2(), "Deselect All"},
        {w.Button3(), "Refresh"},
        {w.Button4(), "Widgets Folder"},
    };
    for (const auto& [button, caption] : captions) {
        EXPECT_EQ(button->text(), caption);
        // A default or auto-default button could be pressed by Enter, which
        // EnterAndEscapePressNoButton rules out.
        EXPECT_FALSE(button->isDefault()) << caption;
        EXPECT_FALSE(button->autoDefault()) << caption;
    }
    // The check box column's header is a single space, not an empty string.
    const char* headers[] = {" ", "Title", "Version", "Description", "File Name"};
    for (int col = 0; col < 5; ++col) {
        EXPECT_EQ(w.StringGrid1()->model()->headerData(col, Qt::Horizontal).toString(),
                  headers[col]);
    }
}

TEST_F(LayoutTest, TabOrderRunsThroughThePanelThenTheGrid) {
    ObservedWindow& w = ShownWindow();
    // QApplication::focusWidget() is null unless one of the application's windows is active, so
    // the test waits for that before it uses the result.
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    w.Button1()->setFocus();
    // Button4 comes before Button3 because it stands to the left of it (598 against 742). The list
    // ends with Button1, which closes the circle.
    const QWidget* expected[] = {w.Button2(), w.Button4(), w.Button3(), w.StringGrid1(),
                                 w.Button1()};
    for (const QWidget* next : expected) {
        // Sent to whichever widget has the focus now, so each step goes on from where the last one
        // ended.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next)
            << "got " << QApplication::focusWidget()->objectName().toStdString();
    }
    // Nothing else takes the focus.
    for (const QWidget* w2 :
         {static_cast<QWidget*>(w.Label1()), static_cast<QWidget*>(w.ProgressBar1()),
          static_cast<QWidget*>(w.StatusBar1()), static_cast<QWidget*>(w.Panel1())}) {
        EXPECT_EQ(w2->focusPolicy(), Qt::NoFocus) << w2->objectName().toStdString();
    }
}

TEST_F(LayoutTest, EnterAndEscapePressNoButton) {
    ObservedWindow& w = ShownWindow();
    AddPackage("a.zip", "A");
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    // Held by pointer because a QSignalSpy cannot be copied. The spies must exist before the first
    // key is sent, or early clicks would be missed.
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (QPushButton* b : {w.Button1(), w.Button2(), w.Button3(), w.Button4()}) {
        spies.push_back(std::make_unique<QSignalSpy>(b, &QPushButton::clicked));
    }
    for (QWidget* focus : {static_cast<QWidget*>(w.Button1()), static_cast<QWidget*>(w.Button2()),
                           static_cast<QWidget*>(w.Button3()), static_cast<QWidget*>(w.Button4()),
                           static_cast<QWidget*>(w.StringGrid1())}) {
        focus->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), focus);
        // Return is the main key and Enter the one on the keypad; Qt reports them as different
        // keys, so both are tried.
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            QTest::keyClick(focus, key);
        }
    }
    for (const auto& spy : spies) {
        EXPECT_EQ(spy->count(), 0);
    }
    // Escape must not close or hide the window either.
    EXPECT_TRUE(w.isVisible());
}

TEST_F(LayoutTest, GridRowsColumnsAndOptions) {
    ObservedWindow& w = ShownWindow();
    for (int i = 0; i < 3; ++i) {
        AddPackage("p" + std::to_string(i) + ".zip", "P");
    }
    Settle();
    TStringGrid* g = w.StringGrid1();
    EXPECT_EQ(g->horizontalHeader()->height(), 27);
    // The cells start right below the header, whose height is 27.
    EXPECT_EQ(InClient(&w, g->viewport()).top(), 27);
    // Header and rows need 27 + 3 * 46 = 165 pixels of the grid's 425, which is why no vertical
    // scroll bar is expected below.
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(g->rowHeight(row), 46);
    }
    const int widths[] = {25, 250, 80, 293, 200}; // column 3 takes what the grid's width leaves
    for (int col = 0; col < 5; ++col) {
        EXPECT_EQ(g->columnWidth(col), widths[col]) << col;
        // Interactive lets the user drag the borders. The description column still follows the
        // grid's width, but not through the header's stretch mode.
        EXPECT_EQ(g->horizontalHeader()->sectionResizeMode(col), QHeaderView::Interactive);
    }
    EXPECT_EQ(g->verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
    EXPECT_FALSE(g->verticalHeader()->isVisible());
    EXPECT_EQ(g->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(g->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(g->verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_EQ(g->horizontalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_EQ(g->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    EXPECT_EQ(g->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    EXPECT_EQ(g->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(g->frameShape(), QFrame::NoFrame);
    EXPECT_FALSE(g->isSortingEnabled());
    EXPECT_FALSE(g->verticalScrollBar()->isVisible()); // three rows fit
}

TEST_F(LayoutTest, ColumnWidthsSurviveARescan) {
    ObservedWindow& w = ShownWindow();
    // Differs from the first width of 250, so a scan that set the widths anew would be noticed.
    w.StringGrid1()->setColumnWidth(1, 180); // the user drags a border
    dir.Write("widgets/a.zip", "not an archive");
    Scan(w);
    Settle();
    // Column 3 is left out, because its width follows from the grid's width and the other columns.
    EXPECT_EQ(w.StringGrid1()->columnWidth(0), 25);
    EXPECT_EQ(w.StringGrid1()->columnWidth(1), 180);
    EXPECT_EQ(w.StringGrid1()->columnWidth(2), 80);
    EXPECT_EQ(w.StringGrid1()->columnWidth(4), 200);
}

TEST_F(LayoutTest, HeaderClicksDoNotSort) {
    ObservedWindow& w = ShownWindow();
    // In title order; a sort by file name would swap them.
    AddPackage("b.zip", "Alpha");
    AddPackage("a.zip", "beta");
    Settle();
    QHeaderView* header = w.StringGrid1()->horizontalHeader();
    for (int col = 0; col < 5; ++col) {
        for (int clicks = 0; clicks < 2; ++clicks) {
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                              QPoint(header->sectionViewportPosition(col) + 5, 10));
        }
    }
    // Read from the core's list, so this shows that the clicks did not reorder the data behind the
    // grid.
    EXPECT_EQ(w.Core().Widgets().At(0).title, "Alpha");
    EXPECT_EQ(w.Core().Widgets().At(1).title, "beta");
    EXPECT_FALSE(IsChecked(1)); // the header row toggles nothing
    EXPECT_EQ(w.Core().SelectedCount(), 0);
}

TEST_F(LayoutTest, StatusPanelsAsLaidOut) {
    ObservedWindow& w = ShownWindow();
    struct Panel {
        const char* text;
        int width;
        Qt::Alignment alignment;
    };
    // The widths add up to the full 848. Panel 0 gets the 328 that the fixed panels leave, as
    // StatusBarWidthRule checks.
    const Panel panels[] = {
        {"Ready", 328, Qt::AlignLeft}, {"Server IP: ", 80, Qt::AlignRight},
        {nullptr, 130, Qt::AlignLeft}, {"Total Widgets: ", 110, Qt::AlignRight},
        {"0", 60, Qt::AlignLeft},      {"Selected: ", 80, Qt::AlignRight},
        {"0", 60, Qt::AlignLeft},
    };
    ASSERT_EQ(w.StatusBar1()->PanelCount(), 7);
    for (int i = 0; i < 7; ++i) {
        // The null text marks the panel whose content depends on the machine; the server address
        // is compared with GetLocalIP() after the loop.
        if (panels[i].text != nullptr) {
            EXPECT_EQ(w.StatusBar1()->PanelText(i), panels[i].text) << i;
        }
        EXPECT_EQ(w.StatusBar1()->PanelWidth(i), panels[i].width) << i;
        EXPECT_EQ(w.StatusBar1()->PanelAlignment(i), panels[i].alignment) << i;
    }
    EXPECT_EQ(w.StatusBar1()->PanelText(PanelServerIp).toStdString(), tovimo::GetLocalIP());
    EXPECT_TRUE(w.StatusBar1()->isSizeGripEnabled());
}

// The description column takes the grid's width less the other four columns (555).
TEST_F(LayoutTest, GridWidthRule) {
    // The others are 25 + 250 + 80 + 200 = 555, so 1000 gives 445 and 556 gives 1. At 555 or below
    // nothing would be left, and the column keeps the width it had, 293.
    struct Case {
        int width;
        int column3;
    } cases[] = {
        {848, 293}, {1000, 445}, {556, 1}, {555, 293}, {300, 293}, {900, 345},
    };
    ObservedWindow& w = ShownWindow();
    for (const auto& c : cases) {
        // Without this step the case of 555 would find the width of 1 left by 556 and not 293.
        w.StringGrid1()->resize(848, 300); // back to the start each time
        // A visible widget gets its resize event within the call, so the new column width can be
        // read at once.
        w.StringGrid1()->resize(c.width, 300);
        EXPECT_EQ(w.StringGrid1()->columnWidth(3), c.column3) << c.width;
    }
    // The rule counts the other columns as they are now, the user's widths included.
    w.StringGrid1()->resize(848, 300);
    w.StringGrid1()->setColumnWidth(1, 100);
    // One pixel more is enough to make the rule run again with the new width of column 1: 849 -
    // 405 = 444.
    w.StringGrid1()->resize(849, 300);
    EXPECT_EQ(w.StringGrid1()->columnWidth(3), 849 - 25 - 100 - 80 - 200);
}

// Status panel 0 takes the bar's width less panels 1 to 6 (520).
TEST_F(LayoutTest, StatusBarWidthRule) {
    // The other panels are 80 + 130 + 110 + 60 + 80 + 60 = 520, so 521 leaves 1. At 520 and at 200
    // nothing is left, and panel 0 keeps its 328.
    struct Case {
        int width;
        int panel0;
    } cases[] = {
        {848, 328}, {1000, 480}, {521, 1}, {520, 328}, {200, 328},
    };
    ObservedWindow& w = ShownWindow();
    for (const auto& c : cases) {
        // Restores 328 before each case, which the two narrow cases at the end expect to find
        // unchanged.
        w.StatusBar1()->resize(848, 23);
        w.StatusBar1()->resize(c.width, 23);
        EXPECT_EQ(w.StatusBar1()->PanelWidth(0), c.panel0) << c.width;
    }
}

} // namespace
