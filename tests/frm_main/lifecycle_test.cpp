/*
 * Drives the real main window from creation through scanning to closing, and checks both what it
 * shows and what it leaves in selected.txt. The first call to Window() or ShownWindow() builds the
 * window, and creation reads the selection file, so a test has to write that file before the call.
 * Scan() runs the event loop until the core stops scanning, and the onYield hook samples or
 * disturbs the window between two steps. Errors thrown by handlers do not reach the test directly;
 * they pile up in HandlerErrors(), which is emptied before each test.
 */
#include "socket_file.h"
#include "window_fixture.h"

#include <QHeaderView>
#include <set>

namespace fs = std::filesystem;

namespace {

// Splits the text with the program's own parser. The set drops order and repeats, so a caller that
// cares about a doubled line has to check the length of the text as well.
std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> out;
    for (const auto& line : tovimo::ParseSelectionText(text)) {
        out.insert(line);
    }
    return out;
}

using LifecycleTest = WindowTest;

TEST_F(LifecycleTest, FormCreateFixesThePathsAndCreatesTheWidgetsFolder) {
    // Without this the check after creation could pass on a folder that was there all along.
    ASSERT_FALSE(fs::exists(dir.path() / "widgets"));
    ObservedWindow& w = Window();
    EXPECT_TRUE(fs::is_directory(dir.path() / "widgets"));
    EXPECT_EQ(w.Core().WidgetsDirText(), dir.path().string() + "/widgets/");
    EXPECT_EQ(w.Core().SelectionFileText(), dir.path().string() + "/selected.txt");
    EXPECT_EQ(w.Model().rowCount(), 0);
    EXPECT_EQ(w.Core().SelectedCount(), 0);
    EXPECT_TRUE(w.Core().Selection().Entries().empty());
    EXPECT_EQ(w.StringGrid1()->horizontalHeader()->height(), 27);
    EXPECT_EQ(w.StatusBar1()->PanelText(PanelServerIp).toStdString(), tovimo::GetLocalIP());
    EXPECT_FALSE(w.EndRequested());
    EXPECT_TRUE(HandlerErrors().empty());
}

TEST_F(LifecycleTest, FormCreateLoadsTheSelectionFile) {
    // The three entries end in CR LF, a bare LF and the end of the file. Each has to give one
    // entry, and the backslash in the first name has to come through unchanged.
    dir.Write("selected.txt", "games\\chess.zip\r\nclock.zip\nlast.zip");
    ObservedWindow& w = Window();
    EXPECT_EQ(w.Core().Selection().Entries(),
              (std::vector<std::string>{"games\\chess.zip", "clock.zip", "last.zip"}));
}

TEST_F(LifecycleTest, AWidgetsFolderThatCannotBeMadeIsNotReported) {
    // A plain file holds the folder's name, so the directory cannot be created and the later scan
    // finds no packages.
    dir.Write("widgets", "a file where the folder should be");
    ObservedWindow& w = ShownWindow();
    EXPECT_TRUE(HandlerErrors().empty());
    Scan(w);
    EXPECT_TRUE(w.Label1()->isVisible());
    EXPECT_FALSE(w.StringGrid1()->isVisible());
}

TEST_F(LifecycleTest, AnUnreadableSelectionFileIsReportedAndCreationGoesOn) {
    // Has to be bound before Window() is called, because creation is when the file is opened.
    SocketFile socket(dir.path() / "selected.txt");
    ObservedWindow& w = Window();
    ASSERT_EQ(HandlerErrors().size(), 1u);
    EXPECT_EQ(HandlerErrors()[0],
              "Unable to open file \"" + dir.path().string() + "/selected.txt\"");
    EXPECT_TRUE(w.Core().Selection().Entries().empty());
    EXPECT_EQ(w.StatusBar1()->PanelText(PanelServerIp).toStdString(), tovimo::GetLocalIP());
    EXPECT_TRUE(fs::is_directory(dir.path() / "widgets"));
    w.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
}

TEST_F(LifecycleTest, CloseWritesTheSelectionAndSetsTheEndRequest) {
    dir.Write("widgets/b.zip", "x");
    dir.Write("widgets/a.zip", "x");
    // A.ZIP differs from the file a.zip in case only. It has to tick that package, which makes the
    // selected count 1, and closing writes the name back in the file's own spelling.
    dir.Write("selected.txt", "A.ZIP\r\nnot-there.zip\r\n");
    ObservedWindow& w = ShownWindow();
    Scan(w);
    ASSERT_EQ(w.Model().rowCount(), 2);
    EXPECT_EQ(w.Core().SelectedCount(), 1);
    EXPECT_TRUE(w.close());
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(w.EndRequested());
    // The line for a package that is not there stays until someone drops it.
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "a.zip\r\nnot-there.zip\r\n");
}

TEST_F(LifecycleTest, ACloseThatCannotWriteKeepsTheWindowOpen) {
    // A directory at the target path makes opening the file for writing fail, even for root.
    fs::create_directory(dir.path() / "selected.txt");
    dir.Write("widgets/a.zip", "x");
    ObservedWindow& w = ShownWindow();
    EXPECT_TRUE(HandlerErrors().empty()); // a folder of that name is not read
    Scan(w);
    w.Button1()->click(); // tick everything
    // The second round shows that a failed close can be repeated: the error count goes from 1 to
    // 2, while the tick on a.zip stays in the selection both times.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(w.close());
        EXPECT_TRUE(w.isVisible());
        EXPECT_FALSE(w.EndRequested());
        ASSERT_EQ(HandlerErrors().size(), attempt + 1u);
        EXPECT_EQ(HandlerErrors().back(),
                  "Unable to create file \"" + dir.path().string() + "/selected.txt\"");
        EXPECT_EQ(w.Core().Selection().Entries(), std::vector<std::string>{"a.zip"});
    }
    // Once the obstacle is gone, the next close goes through.
    fs::remove(dir.path() / "selected.txt");
    EXPECT_TRUE(w.close());
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "a.zip\r\n");
}

TEST_F(LifecycleTest, FormDestroyEmptiesTheCatalogue) {
    dir.Write("widgets/a.zip", "x");
    dir.Write("selected.txt", "a.zip\r\n");
    ObservedWindow& w = ShownWindow();
    Scan(w);
    ASSERT_EQ(w.Model().rowCount(), 1);
    // Called by hand so that the model and the core can still be looked at; once the window is
    // destroyed there would be nothing left to ask.
    w.FormDestroy();
    EXPECT_EQ(w.Model().rowCount(), 0);
    EXPECT_EQ(w.Core().Widgets().Count(), 0);
    EXPECT_TRUE(w.Core().Selection().Entries().empty());
}

// Yields may come more often than once a package (the scan also yields while it waits for a
// package to be read): what counts is the sequence of distinct states.
template <class T> std::vector<T> Distinct(const std::vector<T>& in) {
    // Drops a value only when it equals the one just before it, so a state that comes back later
    // is kept: 0, 0, 33, 0 becomes 0, 33, 0. A progress bar that jumped back would therefore still
    // show up.
    std::vector<T> out;
    for (const auto& v : in) {
        if (out.empty() || !(out.back() == v)) {
            out.push_back(v);
        }
    }
    return out;
}

// One sample of the window, taken at a yield. The grid's height belongs to it because the grid is
// 405 high while the progress bar is shown and 425 once the scan is over.
struct Seen {
    std::string status;
    int progress;
    bool progressShown;
    int gridHeight;
    // Compares all four fields, so Distinct starts a new entry when a single one of them changes.
    bool operator==(const Seen&) const = default;
};

// Lets a failed comparison print readable states. GoogleTest finds it by argument-dependent
// lookup, so it has to stay in the same namespace as Seen.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.status << ", " << s.progress << ", " << s.progressShown << ", "
              << s.gridHeight << "}";
}

TEST_F(LifecycleTest, ScanShowsItsProgressInTheWindow) {
    struct Case {
        int packages;
        // The bar's value before each package, in whole percent: package i of n gives i * 100 / n,
        // so three packages give 0, 33 and 66. The value 100 is not expected at any yield.
        std::vector<int> positions;
    } cases[] = {
        {0, {}},
        {1, {0}},
        {3, {0, 33, 66}},
        {4, {0, 25, 50, 75}},
    };
    for (const auto& c : cases) {
        // Each case has its own folder and window, so no count carries over. The folder is
        // declared first and so outlives the window.
        TempDir exe;
        for (int i = 0; i < c.packages; ++i) {
            exe.Write("widgets/p" + std::to_string(i) + ".zip", "not an archive");
        }
        // No reader is passed, so the real ReadWidget runs here. It cannot read these files, yet
        // each one still has to count as a package and get a row.
        ObservedWindow w(exe.path(), tovimo::ServerOptions{0, true});
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        Settle();
        std::vector<Seen> seen;
        w.onYield = [&] {
            seen.push_back({w.StatusBar1()->PanelText(PanelStatus).toStdString(),
                            w.ProgressBar1()->value(), w.ProgressBar1()->isVisible(),
                            w.StringGrid1()->height()});
        };
        Scan(w);
        std::vector<Seen> expected{{"Scanning...", 0, true, 405}};
        for (int p : c.positions) {
            expected.push_back({"Scanning...", p, true, 405});
        }
        expected.push_back({"Sorting...", c.positions.empty() ? 0 : c.positions.back(), true, 405});
        // The expected list is collapsed too, because its opening state equals the one for
        // position 0. One package leaves Scanning at 0 and Sorting at 0; three leave Scanning at
        // 0, 33 and 66, then Sorting at 66.
        EXPECT_EQ(Distinct(seen), Distinct(expected)) << c.packages << " packages";
        Settle();
        EXPECT_EQ(w.StatusBar1()->PanelText(PanelStatus), "Ready");
        EXPECT_FALSE(w.ProgressBar1()->isVisible());
        EXPECT_TRUE(w.StringGrid1()->updatesEnabled()); // repaints held back during the scan only
        EXPECT_EQ(w.StatusBar1()->PanelText(PanelTotal), QString::number(c.packages));
        EXPECT_EQ(w.StatusBar1()->PanelText(PanelSelected), "0");
        EXPECT_EQ(w.Label1()->isVisible(), c.packages == 0);
        EXPECT_EQ(w.StringGrid1()->isVisible(), c.packages != 0);
        // The cast gives the conditional a common type, since pointers to a label and to a grid do
        // not convert to each other.
        const QWidget* shown =
            c.packages == 0 ? static_cast<QWidget*>(w.Label1()) : w.StringGrid1();
        EXPECT_EQ(shown->geometry(), QRect(0, 0, 848, 425));
        if (c.packages != 0) {
            EXPECT_EQ(w.focusWidget(), w.StringGrid1());
            // The model counts rows from 0, unlike the fixture's grid rows, so this is the first
            // package.
            EXPECT_EQ(w.StringGrid1()->currentIndex().row(), 0);
        }
    }
}

TEST_F(LifecycleTest, PanelsForCountsChangeOnlyWhenTheScanEnds) {
    dir.Write("widgets/a.zip", "x");
    dir.Write("widgets/b.zip", "x");
    dir.Write("selected.txt", "a.zip\r\nb.zip\r\n");
    ObservedWindow& w = ShownWindow();
    // A total that this folder of two packages cannot produce, so a write to the panel during the
    // scan would be seen.
    w.StatusBar1()->SetPanelText(PanelTotal, "7");
    std::vector<std::string> totals;
    w.onYield = [&] { totals.push_back(w.StatusBar1()->PanelText(PanelTotal).toStdString()); };
    Scan(w);
    // This also fails when the hook never ran, because the list would then be empty.
    EXPECT_EQ(Distinct(totals), std::vector<std::string>{"7"});
    EXPECT_EQ(w.StatusBar1()->PanelText(PanelTotal), "2");
    EXPECT_EQ(w.StatusBar1()->PanelText(PanelSelected), "2");
    EXPECT_EQ(w.Core().SelectedCount(), 2);
}

TEST_F(LifecycleTest, ARefreshAfterAnEmptyScanKeepsTheNoticeWhileItRuns) {
    ObservedWindow& w = ShownWindow();
    Scan(w);
    ASSERT_TRUE(w.Label1()->isVisible());
    dir.Write("widgets/a.zip", "x");
    std::vector<bool> noticeShown;
    w.onYield = [&] {
        noticeShown.push_back(w.Label1()->isVisible() && !w.StringGrid1()->isVisible());
    };
    // The click starts the scan by itself, so only the waiting half of Scan() follows.
    w.Button3()->click();
    WaitForScan(w);
    EXPECT_EQ(Distinct(noticeShown), std::vector<bool>{true});
    EXPECT_FALSE(w.Label1()->isVisible());
    EXPECT_TRUE(w.StringGrid1()->isVisible());
}

// Closing the window while a scan runs keeps the ticks of packages the scan has not reached.
TEST_F(LifecycleTest, CloseDuringAScanKeepsUnreachedTicks) {
    const std::set<std::string> all{"a.zip", "b.zip", "c.zip", "d.zip"};
    for (const auto& f : all) {
        dir.Write("widgets/" + f, "x");
    }
    // The only package without a tick. Of the first two packages read, at least one is therefore
    // ticked, whatever order the folder is listed in.
    dir.Write("widgets/plain.zip", "x");
    dir.Write("selected.txt", "a.zip\r\nb.zip\r\nc.zip\r\nd.zip\r\n");
    ObservedWindow& w = ShownWindow();
    // Also marks that the hook has acted. The row count stays at 2 after the close, so without
    // this mark a later yield would untick and close again.
    std::string unticked;
    std::vector<std::string> statuses;
    w.onYield = [&] {
        statuses.push_back(w.StatusBar1()->PanelText(PanelStatus).toStdString());
        // After the second package: untick what has been read, then close.
        if (w.Model().rowCount() == 2 && unticked.empty()) {
            for (int row = 1; row < 3; ++row) {
                if (IsChecked(row)) {
                    unticked = w.Core().Widgets().At(row - 1).fileName;
                    // The key press acts on the current cell, so that has to be set first. Going
                    // through the grid tests the path a user's untick takes.
                    w.StringGrid1()->setCurrentIndex(IndexOf(row, 2));
                    QTest::keyClick(w.StringGrid1(), Qt::Key_Space);
                    break;
                }
            }
            // Inside the lambda a failed assertion leaves only the hook, not the test, and so
            // skips the close.
            ASSERT_FALSE(unticked.empty());
            EXPECT_TRUE(w.close());
        }
    };
    Scan(w);
    EXPECT_TRUE(w.EndRequested());
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.Model().rowCount(), 2); // the scan stopped at its next package
    // A scan that is cut short skips sorting, but still has to put the status, the progress bar
    // and the repainting back.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Sorting..."), 0);
    EXPECT_EQ(w.StatusBar1()->PanelText(PanelStatus), "Ready");
    EXPECT_FALSE(w.ProgressBar1()->isVisible());
    EXPECT_TRUE(w.StringGrid1()->updatesEnabled());

    std::set<std::string> expected = all;
    expected.erase(unticked);
    const std::string written = ReadAll(dir.path() / "selected.txt");
    EXPECT_EQ(Lines(written), expected);
    // All the names are as long as a.zip, so three lines of 7 bytes make 21. This catches a
    // repeated line, which the set above would hide.
    EXPECT_EQ(written.size(), 3 * std::string("a.zip\r\n").size());
}

TEST_F(LifecycleTest, CloseDuringTheFolderSearchYieldKeepsEveryEntry) {
    dir.Write("widgets/a.zip", "x");
    dir.Write("selected.txt", "a.zip\r\nelsewhere.zip\r\n");
    ObservedWindow& w = ShownWindow();
    bool closed = false;
    w.onYield = [&] {
        if (!closed) {
            // Limits the close to the first yield, when the rows have been cleared and no package
            // has been read.
            closed = true;
            EXPECT_TRUE(w.close()); // at the yield right after ClearWidgets
        }
    };
    Scan(w);
    EXPECT_EQ(w.Model().rowCount(), 0);
    // Both lines have to survive although the catalogue is empty at this point, so what is written
    // cannot depend on the rows alone.
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "a.zip\r\nelsewhere.zip\r\n");
}

} // namespace
