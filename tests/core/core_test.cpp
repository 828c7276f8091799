#include "core_fixture.h"
#include "error.h"
#include "local_ip.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using tovimo::Core;

namespace {

void WriteFile(const fs::path& p, const std::string& bytes = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// ---- Start-up ----

TEST_F(CoreTest, CreateFixesThePathsMakesTheFolderAndLoadsTheSelection) {
    dir.Write("selected.txt", "games\\chess.zip\r\nclock.zip\nlast.zip");
    ASSERT_FALSE(fs::exists(dir.path() / "widgets"));
    Core& core = MakeCore();
    EXPECT_TRUE(fs::is_directory(dir.path() / "widgets"));
    EXPECT_EQ(core.WidgetsDirText(), dir.path().string() + "/widgets/");
    EXPECT_EQ(core.SelectionFileText(), dir.path().string() + "/selected.txt");
    EXPECT_EQ(core.WidgetsDir(), dir.path() / "widgets");
    EXPECT_EQ(core.SelectionFile(), dir.path() / "selected.txt");
    EXPECT_EQ(core.Selection().Entries(),
              (std::vector<std::string>{"games\\chess.zip", "clock.zip", "last.zip"}));
    EXPECT_EQ(core.Widgets().Count(), 0);
    EXPECT_EQ(core.SelectedCount(), 0);
    EXPECT_EQ(shown.address, tovimo::GetLocalIP());
    EXPECT_FALSE(core.EndRequested());
}

TEST_F(CoreTest, AnUnreadableSelectionFileFailsAfterThePathsStand) {
    ASSERT_EQ(::mkfifo((dir.path() / "selected.txt").c_str(), 0600), 0);
    Core core(dir.path(), {0, true});
    try {
        core.Create();
        ADD_FAILURE() << "no error";
    } catch (const tovimo::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unable to open file \"" + dir.path().string() + "/selected.txt\"");
    }
    EXPECT_TRUE(core.Selection().Entries().empty());
    EXPECT_EQ(core.SelectionFileText(), dir.path().string() + "/selected.txt");
    EXPECT_TRUE(fs::is_directory(dir.path() / "widgets"));
}

// A folder whose name is not UTF-8: the file system gets its bytes, messages show them as they are.
TEST_F(CoreTest, AFolderNameThatIsNotUtf8IsUsedAsTheFileSystemGaveIt) {
    const fs::path odd = dir.path() / "dir\xff";
    WriteFile(odd / "widgets" / "a.zip");
    WriteFile(odd / "selected.txt", "A.ZIP\r\n");
    Core& core = MakeCore(FakeReader({{"a.zip", "Alpha"}}), odd);
    EXPECT_EQ(core.WidgetsDirText(), odd.string() + "/widgets/");
    EXPECT_EQ(core.Selection().Entries(), std::vector<std::string>{"A.ZIP"});
    Scan(core);
    ASSERT_EQ(FileNames(core), std::vector<std::string>{"a.zip"});
    EXPECT_TRUE(core.Widgets().At(0).checked);
    EXPECT_EQ(core.Widgets().At(0).title, "Alpha");
    core.Close();
    EXPECT_EQ(ReadAll(odd / "selected.txt"), "a.zip\r\n");
    // No other folder was made on the way (a name with U+FFFD in place of the byte, say).
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        entries.insert(e.path().filename().string());
    }
    EXPECT_EQ(entries, std::set<std::string>{"dir\xff"});
}

// ---- The scan ----

TEST_F(CoreTest, EmptyFolderGoesScanningSortingReady) {
    Core& core = MakeCore();
    Scan(core);
    EXPECT_EQ(shown.statuses, (std::vector<std::string>{"Scanning...", "Sorting...", "Ready"}));
    EXPECT_EQ(shown.progress, std::vector<int>{0});
    EXPECT_FALSE(shown.progressVisible);
    EXPECT_EQ(shown.empty, true);
    EXPECT_EQ(shown.counts, std::make_pair(0, 0));
    EXPECT_TRUE(EventErrors().empty());
}

TEST_F(CoreTest, PackagesAreReadCheckedAndSorted) {
    dir.Write("widgets/sub/c.zip");
    dir.Write("widgets/a.zip");
    dir.Write("widgets/b.zip");
    dir.Write("widgets/broken.zip");
    dir.Write("selected.txt", "SUB\\C.ZIP\r\nbroken.zip\r\nmissing.zip\r\nbroken.zip\r\n");
    Core& core = MakeCore();
    Scan(core);
    EXPECT_EQ(shown.progress, (std::vector<int>{0, 0, 25, 50, 75}));
    EXPECT_EQ(shown.statuses.back(), "Ready; 1 line of selected.txt matches no package");
    EXPECT_EQ(core.Missing(), std::vector<std::string>{"missing.zip"});
    EXPECT_EQ(shown.empty, false);
    EXPECT_EQ(shown.counts, std::make_pair(4, 2));
    EXPECT_EQ(core.SelectedCount(), 2);
    // The unreadable package comes first, then by title without regard to ASCII case.
    ASSERT_EQ(FileNames(core),
              (std::vector<std::string>{"broken.zip", "a.zip", "b.zip", "sub\\c.zip"}));
    const auto& w = core.Widgets();
    EXPECT_FALSE(w.At(0).title);
    EXPECT_EQ(w.At(0).version, "");
    EXPECT_TRUE(w.At(0).checked);
    EXPECT_FALSE(w.At(1).checked);
    EXPECT_TRUE(w.At(3).checked);
    EXPECT_EQ(w.At(3).nativePath, fs::path("sub/c.zip"));
}

// A package read without a title keeps why with its row, and the core says so once a scan:
// the reader's reason, or "cannot be read" from a reader that gave none.
TEST_F(CoreTest, BlankPackagesKeepWhyAndAreToldOncePerScan) {
    using tovimo::BlankKind;
    using tovimo::BlankReason;
    dir.Write("widgets/a.zip");
    dir.Write("widgets/bad.zip");
    dir.Write("widgets/nameless.zip");
    dir.Write("widgets/silent.zip");
    const BlankReason bad{BlankKind::NotWellFormed, "config.xml", 3, {}};
    const BlankReason nameless{BlankKind::NoWidgetName, "config.xml", 0, {}};
    Core& core = MakeCore([&](const fs::path& file, std::string_view, tovimo::WidgetInfo& out) {
        const std::string name = file.filename().string();
        if (name == "a.zip") {
            out.title = "Alpha";
            return true;
        }
        if (name == "nameless.zip") {
            out.version = "2.0"; // read, but without a title
            out.blank = nameless;
            return true;
        }
        if (name == "bad.zip") {
            out.blank = bad;
        }
        return false;
    });
    std::vector<std::string> told;
    QObject::connect(&core, &Core::packageBlank,
                     [&](int row) { told.push_back(core.Widgets().At(row).fileName); });
    for (int scan = 1; scan <= 2; ++scan) {
        SCOPED_TRACE(scan);
        told.clear();
        Scan(core);
        std::sort(told.begin(), told.end());
        EXPECT_EQ(told, (std::vector<std::string>{"bad.zip", "nameless.zip", "silent.zip"}));
        std::map<std::string, std::optional<BlankReason>> kept;
        for (int r = 0; r < core.Widgets().Count(); ++r) {
            kept[core.Widgets().At(r).fileName] = core.Widgets().At(r).blank;
        }
        EXPECT_EQ(kept["a.zip"], std::nullopt);
        EXPECT_EQ(kept["bad.zip"], bad);
        EXPECT_EQ(kept["nameless.zip"], nameless);
        EXPECT_EQ(kept["silent.zip"], (BlankReason{BlankKind::ReadFailed, {}, 0, {}}));
    }
}

TEST_F(CoreTest, ProgressPositions) {
    const struct {
        int packages;
        std::vector<int> positions;
    } cases[] = {{1, {0, 0}}, {3, {0, 0, 33, 66}}};
    for (const auto& c : cases) {
        TempDir folder;
        for (int i = 0; i < c.packages; ++i) {
            folder.Write("widgets/p" + std::to_string(i) + ".zip");
        }
        Core& core = MakeCore(FakeReader({}), folder.path());
        Scan(core);
        // The first position is the scan's start; then one per package, never 100.
        EXPECT_EQ(shown.progress, c.positions) << c.packages;
    }
}

// Between two packages the thread is back in the event loop that waits for the scan: a timer
// fires there, and no step runs inside a nested loop.
TEST_F(CoreTest, BetweenPackagesTheEventLoopRuns) {
    for (int i = 0; i < 20; ++i) {
        dir.Write("widgets/p" + std::to_string(i) + ".zip");
    }
    Core& core = MakeCore(FakeReader({}));
    std::set<int> levels;
    AtEveryStep(core, [&] { levels.insert(QThread::currentThread()->loopLevel()); });
    int rowsWhenTimerFired = -1;
    QEventLoop loop;
    QObject::connect(&core, &Core::scanFinished, &loop, &QEventLoop::quit);
    QTimer::singleShot(0, [&] {
        core.ScanWidgets(); // started from inside the loop, like a click on Refresh
        QTimer::singleShot(0, [&] { rowsWhenTimerFired = core.Widgets().Count(); });
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_FALSE(core.Scanning());
    EXPECT_EQ(levels, std::set<int>{1}); // only the test's own loop
    EXPECT_GE(rowsWhenTimerFired, 0);
    EXPECT_LT(rowsWhenTimerFired, 20);
}

TEST_F(CoreTest, TicksAndSelectAllBetweenPackagesCountAsTheyGo) {
    for (const char* n : {"a.zip", "b.zip", "c.zip", "d.zip"}) {
        dir.Write(std::string("widgets/") + n);
    }
    dir.Write("selected.txt", "a.zip\r\nb.zip\r\nc.zip\r\nd.zip\r\n");
    Core& core = MakeCore(FakeReader({}));
    bool acted = false;
    AtEveryStep(core, [&] {
        if (core.Widgets().Count() == 2 && !acted) {
            acted = true;
            core.Toggle(0); // untick a row already made
            EXPECT_EQ(core.SelectedCount(), 1);
            core.DeselectAll();
            EXPECT_EQ(core.SelectedCount(), 0);
            core.SelectAll();
            EXPECT_EQ(core.SelectedCount(), 2);
            core.Toggle(1);
            EXPECT_EQ(shown.selected, 1);
        }
    });
    Scan(core);
    ASSERT_TRUE(acted);
    // The rows read later take their ticks from the selection; the count went on from 1.
    EXPECT_EQ(core.SelectedCount(), 3);
    EXPECT_EQ(shown.counts, std::make_pair(4, 3));
}

TEST_F(CoreTest, ToggleAndSelectAllApplyTheCountRule) {
    for (const char* n : {"a.zip", "b.zip", "c.zip"}) {
        dir.Write(std::string("widgets/") + n);
    }
    dir.Write("selected.txt", "b.zip\r\n");
    Core& core = MakeCore(FakeReader({}));
    core.SelectAll();
    EXPECT_EQ(core.SelectedCount(), 0); // no rows yet
    Scan(core);
    ASSERT_EQ(core.SelectedCount(), 1);
    core.SelectAll();
    EXPECT_EQ(core.SelectedCount(), 3);
    EXPECT_EQ(shown.selected, 3);
    core.Toggle(2);
    EXPECT_FALSE(core.Widgets().At(2).checked);
    EXPECT_EQ(core.SelectedCount(), 2);
    core.Toggle(2);
    EXPECT_EQ(core.SelectedCount(), 3);
    core.DeselectAll();
    for (int r = 0; r < 3; ++r) {
        EXPECT_FALSE(core.Widgets().At(r).checked);
    }
    EXPECT_EQ(shown.selected, 0);
    EXPECT_THROW(core.Toggle(3), tovimo::Error);
    EXPECT_TRUE(std::filesystem::file_size(dir.path() / "selected.txt") > 0); // not written
}

TEST_F(CoreTest, CloseStopsTheScanBeforeTheNextPackageAndSkipsTheSort) {
    for (const char* n : {"c.zip", "b.zip", "a.zip"}) {
        dir.Write(std::string("widgets/") + n);
    }
    Core& core = MakeCore();
    AtEveryStep(core, [&] {
        if (core.Widgets().Count() == 1 && !core.EndRequested()) {
            core.Close();
        }
    });
    Scan(core);
    EXPECT_EQ(core.Widgets().Count(), 1);
    EXPECT_EQ(std::count(shown.statuses.begin(), shown.statuses.end(), "Sorting..."), 0);
    EXPECT_EQ(shown.statuses.back(), "Ready");
    EXPECT_FALSE(shown.progressVisible);
    EXPECT_EQ(shown.counts.first, 1);
}

TEST_F(CoreTest, CloseDuringTheScanKeepsTicksOfPackagesNotReachedYet) {
    for (const char* n : {"a.zip", "b.zip", "c.zip", "d.zip"}) {
        dir.Write(std::string("widgets/") + n);
    }
    dir.Write("selected.txt", "a.zip\r\nb.zip\r\nC.ZIP\r\nd.zip\r\ngone.zip\r\n");
    Core& core = MakeCore(FakeReader({}));
    std::string unticked;
    AtEveryStep(core, [&] {
        if (core.Widgets().Count() == 2 && unticked.empty()) { // two packages have rows
            unticked = core.Widgets().At(0).fileName;
            core.Toggle(0); // the user unticks the first one, then closes
            core.Close();
        }
    });
    Scan(core);
    ASSERT_FALSE(unticked.empty());
    // Rows made so far give their own states; unreached packages keep their lines as the file
    // has them, and so does a package that is not in the folder.
    tovimo::SelectionList expected;
    expected.Assign({"a.zip", "b.zip", "C.ZIP", "d.zip", "gone.zip"});
    expected.RemoveMatching(unticked);
    const auto lines = tovimo::ParseSelectionText(ReadAll(dir.path() / "selected.txt"));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              std::set<std::string>(expected.Entries().begin(), expected.Entries().end()));
    EXPECT_EQ(lines.size(), 4u);
}

TEST_F(CoreTest, CloseBeforeTheFolderIsListedKeepsEveryEntry) {
    dir.Write("widgets/a.zip");
    dir.Write("selected.txt", "A.zip\nelsewhere.zip");
    Core& core = MakeCore(FakeReader({}));
    core.Close(); // before any scan: nothing is known of the folder
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "A.zip\r\nelsewhere.zip\r\n");
    bool closed = false;
    AtEveryStep(core, [&] {
        if (!closed) {
            closed = true;
            core.Close(); // at the step right after the rows were cleared
        }
    });
    Scan(core);
    EXPECT_EQ(core.Widgets().Count(), 0);
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "A.zip\r\nelsewhere.zip\r\n");
}

// A folder reached by three paths, searched under one only because of the search's bound: the
// ticks of the paths not searched stay in the file (through a Refresh too); once a search that
// is not cut short finds them, they are rows again.
TEST_F(CoreTest, TicksOnPathsASearchBoundLeftOutAreKept) {
    dir.Write("widgets/real/a.zip");
    fs::create_directory_symlink("real", dir.path() / "widgets" / "link1");
    fs::create_directory_symlink("real", dir.path() / "widgets" / "link2");
    const std::string ticks = "real\\a.zip\r\nlink1\\a.zip\r\nlink2\\a.zip\r\n";
    dir.Write("selected.txt", ticks);
    Core& core = MakeCore(FakeReader({{"a.zip", "A"}}));
    core.SetFindLimits({128, 0}); // no folder is listed twice
    Scan(core);
    ASSERT_EQ(core.Widgets().Count(), 1);
    ASSERT_TRUE(core.Refresh());
    WaitForScan(core);
    ASSERT_EQ(core.Widgets().Count(), 1);
    core.Close();
    const auto lines = tovimo::ParseSelectionText(ReadAll(dir.path() / "selected.txt"));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{"real\\a.zip", "link1\\a.zip", "link2\\a.zip"}));

    Core& again = MakeCore(FakeReader({{"a.zip", "A"}}));
    Scan(again);
    EXPECT_EQ(again.Widgets().Count(), 3);
    EXPECT_EQ(again.SelectedCount(), 3);
}

TEST_F(CoreTest, AFailedCloseKeepsTheEndRequestOffAndTheRebuiltSelection) {
    dir.Write("widgets/a.zip");
    fs::create_directory(dir.path() / "selected.txt");
    Core& core = MakeCore(FakeReader({}));
    Scan(core);
    core.SelectAll();
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            core.Close();
            ADD_FAILURE() << "no error";
        } catch (const tovimo::Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Unable to create file \"" + dir.path().string() + "/selected.txt\"");
        }
        EXPECT_FALSE(core.EndRequested());
        EXPECT_EQ(core.Selection().Entries(), std::vector<std::string>{"a.zip"});
    }
    fs::remove(dir.path() / "selected.txt");
    core.Close();
    EXPECT_TRUE(core.EndRequested());
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "a.zip\r\n");
}

TEST_F(CoreTest, RefreshIsRefusedWhileAScanRunsAndStartsFromTheRowsAfter) {
    for (const char* n : {"a.zip", "b.zip", "c.zip"}) {
        dir.Write(std::string("widgets/") + n);
    }
    dir.Write("selected.txt", "a.zip\r\nb.zip\r\nc.zip\r\n");
    Core& core = MakeCore(FakeReader({}));
    int refused = 0;
    AtEveryStep(core, [&] {
        if (core.Widgets().Count() == 1 && refused == 0) {
            refused += core.Refresh() ? 0 : 1;
        }
    });
    Scan(core);
    EXPECT_EQ(refused, 1);
    auto files = FileNames(core);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"a.zip", "b.zip", "c.zip"})); // each once
    EXPECT_EQ(core.SelectedCount(), 3);

    core.Toggle(0);
    const std::string unticked = core.Widgets().At(0).fileName;
    ASSERT_TRUE(core.Refresh());
    WaitForScan(core);
    ASSERT_EQ(core.Widgets().Count(), 3);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(core.Widgets().At(r).checked, core.Widgets().At(r).fileName != unticked);
    }
    EXPECT_EQ(core.SelectedCount(), 2);
}

// ---- Ticks survive a crash ----

// The admin API's changes return once the file holds them; a failed write changes nothing. A
// change during a rescan reaches what clients read at once, and the new catalogue keeps it.
TEST_F(CoreTest, ChangesThatMustBeDurableAreWrittenBeforeTheyHold) {
    for (const char* n : {"a.zip", "b.zip", "c.zip"}) {
        dir.Write(std::string("widgets/") + n);
    }
    fs::create_directory(dir.path() / "selected.txt");
    Core& core = MakeCore(FakeReader({{"a.zip", "A"}, {"b.zip", "B"}, {"c.zip", "C"}}));
    Scan(core);
    const std::vector<std::function<void()>> changes = {
        [&] { core.SetTicksNow({"b.zip"}, true); },
        [&] { core.SetAllNow(true); },
    };
    for (const auto& change : changes) {
        try {
            change();
            ADD_FAILURE() << "no error";
        } catch (const tovimo::Error& e) {
            EXPECT_NE(std::string(e.what()).find("Unable to create file"), std::string::npos);
            EXPECT_FALSE(e.Reason().empty());
        }
        EXPECT_TRUE(core.Selection().Entries().empty());
        EXPECT_TRUE(core.Widgets().CheckedRows().empty());
        EXPECT_EQ(core.SelectedCount(), 0);
    }
    fs::remove(dir.path() / "selected.txt");
    core.SetTicksNow({"b.zip", "c.zip"}, true);
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "b.zip\r\nc.zip\r\n");
    EXPECT_EQ(core.SelectedCount(), 2);

    // During a rescan: the published catalogue answers, and follows a change at once.
    bool changed = false;
    AtEveryStep(core, [&] {
        if (!changed && core.Scanning() && core.Widgets().Count() == 0) {
            changed = true;
            EXPECT_EQ(core.Widgets().CheckedRows().size(), 2u);
            core.SetTicksNow({"b.zip"}, false);
            const auto rows = core.Widgets().CheckedRows();
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].fileName, "c.zip");
            EXPECT_EQ(rows[0].row, 3); // the row number of the catalogue clients last had
        }
    });
    ASSERT_TRUE(core.Refresh());
    WaitForScan(core);
    ASSERT_TRUE(changed);
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "c.zip\r\n");
    const auto rows = core.Widgets().CheckedRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].fileName, "c.zip");
    core.ForgetNow({"nothing.zip"});
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "c.zip\r\n");
}

// A line for a package that is not there stays through writes, a Refresh and a reload, and the
// package comes up ticked when it arrives.
TEST_F(CoreTest, ALineForAMissingPackageStaysUntilItsPackageComes) {
    dir.Write("widgets/a.zip");
    dir.Write("selected.txt", "a.zip\r\nlate.zip\r\n");
    Core& core = MakeCore(FakeReader({{"a.zip", "A"}, {"late.zip", "Late"}}));
    Scan(core);
    EXPECT_EQ(core.Missing(), std::vector<std::string>{"late.zip"});
    EXPECT_EQ(shown.statuses.back(), "Ready; 1 line of selected.txt matches no package");
    core.Toggle(0);
    core.Toggle(0);
    dir.Write("widgets/late.zip");
    ASSERT_TRUE(core.Refresh());
    WaitForScan(core);
    ASSERT_EQ(core.Widgets().Count(), 2);
    EXPECT_TRUE(core.Widgets().At(1).checked);
    EXPECT_TRUE(core.Missing().empty());
    EXPECT_EQ(shown.statuses.back(), "Ready");
    fs::remove(dir.path() / "widgets" / "late.zip");
    ASSERT_TRUE(core.Reload());
    WaitForScan(core);
    EXPECT_EQ(core.Widgets().Count(), 1);
    core.Close();
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "a.zip\r\nlate.zip\r\n");
}

#ifndef _WIN32
// Paths that selected.txt cannot keep: such a row is never ticked, and nothing of it is written.
TEST_F(CoreTest, PackagesWhosePathsCannotBeKeptAreNeverTicked) {
    dir.Write("widgets/sub/b.zip");
    dir.Write("widgets/sub\\b.zip");
    dir.Write("widgets/inj\r\na.zip");
    dir.Write("selected.txt", "sub\\b.zip\r\ninj\r\na.zip\r\n");
    Core& core = MakeCore(FakeReader({}));
    QSignalSpy problems(&core, &Core::packageProblem);
    Scan(core);
    ASSERT_EQ(core.Widgets().Count(), 3);
    EXPECT_EQ(problems.count(), 2);
    core.SelectAll();
    for (int r = 0; r < 3; ++r) {
        const auto& row = core.Widgets().At(r);
        EXPECT_EQ(row.checked, !row.problem) << row.nativePath;
        core.Toggle(r);
        core.Toggle(r);
        EXPECT_EQ(row.checked, !row.problem) << row.nativePath;
    }
    const auto listed = core.Widgets().CheckedRows();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].nativePath, fs::path("sub") / "b.zip");
    core.Close();
    // The line "inj" came from the file itself; no name with a line break is written.
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "sub\\b.zip\r\ninj\r\na.zip\r\n");
}
#endif

TEST_F(CoreTest, TicksAreWrittenShortlyAfterAChangeOnceForABurst) {
    for (const char* n : {"a.zip", "b.zip", "c.zip"}) {
        dir.Write(std::string("widgets/") + n);
    }
    dir.Write("selected.txt", "b.zip\r\n");
    Core& core = MakeCore(FakeReader({{"a.zip", "A"}, {"b.zip", "B"}, {"c.zip", "C"}}));
    Scan(core);
    QSignalSpy writes(&core, &Core::selectionWritten);
    core.Toggle(0);
    core.SelectAll();
    core.Toggle(1);
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "b.zip\r\n"); // not at once
    ASSERT_TRUE(writes.wait(10000));
    EXPECT_EQ(writes.takeFirst().at(0).toBool(), true);
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "a.zip\r\nc.zip\r\n");
    EXPECT_FALSE(writes.wait(1500)); // the burst made one write
    EXPECT_FALSE(core.EndRequested());
}

TEST_F(CoreTest, TicksWrittenDuringAScanKeepThoseNotReachedYet) {
    std::string all;
    for (int i = 0; i < 60; ++i) {
        const std::string name = "p" + std::to_string(i) + ".zip";
        dir.Write("widgets/" + name);
        all += name + "\r\n";
    }
    dir.Write("selected.txt", all);
    // Slow reads keep the scan going past the write.
    Core& core = MakeCore([](const fs::path&, std::string_view, tovimo::WidgetInfo&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
    });
    std::string unticked;
    AtEveryStep(core, [&] {
        if (core.Widgets().Count() == 1 && unticked.empty()) {
            unticked = core.Widgets().At(0).fileName;
            core.Toggle(0);
        }
    });
    std::optional<bool> writtenWhileScanning;
    QObject::connect(&core, &Core::selectionWritten,
                     [&] { writtenWhileScanning = core.Scanning(); });
    Scan(core);
    ASSERT_TRUE(writtenWhileScanning.has_value());
    EXPECT_TRUE(*writtenWhileScanning);
    auto lines = tovimo::ParseSelectionText(ReadAll(dir.path() / "selected.txt"));
    EXPECT_EQ(lines.size(), 59u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), unticked), 0);
}

TEST_F(CoreTest, AFailedTickWriteIsTriedAgainAtTheNextChange) {
    dir.Write("widgets/a.zip");
    fs::create_directory(dir.path() / "selected.txt");
    Core& core = MakeCore(FakeReader({}));
    Scan(core);
    QSignalSpy writes(&core, &Core::selectionWritten);
    core.Toggle(0);
    ASSERT_TRUE(writes.wait(10000));
    EXPECT_EQ(writes.takeFirst().at(0).toBool(), false);
    EXPECT_TRUE(EventErrors().empty()); // nothing is shown for it
    fs::remove(dir.path() / "selected.txt");
    core.Toggle(0);
    core.Toggle(0);
    ASSERT_TRUE(writes.wait(10000));
    EXPECT_EQ(writes.takeFirst().at(0).toBool(), true);
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "a.zip\r\n");
    // A close takes the place of a write still waiting.
    core.Toggle(0);
    core.Close();
    EXPECT_EQ(ReadAll(dir.path() / "selected.txt"), "");
    EXPECT_FALSE(writes.wait(1500));
}

// ---- Reloads, and edits of the selection file by someone else ----

// Writes the file as another program would: in place, or as a new file moved over the old one.
void WriteAsAnother(const fs::path& file, const std::string& bytes, bool inPlace) {
    if (inPlace) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return;
    }
    const fs::path temp = file.parent_path() / ".editor-save";
    std::ofstream(temp, std::ios::binary) << bytes;
    fs::rename(temp, file);
}

std::vector<std::string> CheckedNames(const Core& core) {
    std::vector<std::string> out;
    for (int r = 0; r < core.Widgets().Count(); ++r) {
        if (core.Widgets().At(r).checked) {
            out.push_back(core.Widgets().At(r).fileName);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool WaitForCount(const QSignalSpy& spy, int count) {
    return QTest::qWaitFor([&] { return spy.count() >= count; }, 60000);
}

const std::map<std::string, std::string> kAbc = {
    {"a.zip", "Alpha"}, {"b.zip", "Bravo"}, {"c.zip", "Charlie"}};

TEST_F(CoreTest, AReloadAskedForDuringAScanWaitsAndRunsOnceAfterIt) {
    for (const char* n : {"a.zip", "b.zip", "c.zip"}) {
        dir.Write(std::string("widgets/") + n);
    }
    dir.Write("selected.txt", "a.zip\r\nd.zip\r\n");
    Core& core = MakeCore(FakeReader({}));
    QSignalSpy queued(&core, &Core::reloadQueued);
    QSignalSpy started(&core, &Core::reloadStarted);
    QSignalSpy finished(&core, &Core::reloadFinished);
    int asked = 0;
    AtEveryStep(core, [&] {
        if (core.Widgets().Count() == 1 && asked == 0) {
            dir.Write("widgets/d.zip"); // only a new scan finds it
            for (asked = 0; asked < 3; ++asked) {
                EXPECT_FALSE(core.Reload());
            }
        }
    });
    core.ScanWidgets();
    ASSERT_TRUE(WaitForCount(finished, 1));
    EXPECT_EQ(queued.count(), 3);
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(FileNames(core).size(), 4u);
    EXPECT_EQ(CheckedNames(core), (std::vector<std::string>{"a.zip", "d.zip"}));
    QTest::qWait(300);
    EXPECT_EQ(started.count(), 1); // three asked, one ran
    EXPECT_FALSE(core.Scanning());
    // With no scan under way it starts at once.
    EXPECT_TRUE(core.Reload());
    EXPECT_TRUE(core.Scanning());
    ASSERT_TRUE(WaitForCount(finished, 2));
    EXPECT_EQ(queued.count(), 3);
    EXPECT_TRUE(EventErrors().empty());
}

TEST_F(CoreTest, AReloadThatCannotReadTheFileKeepsTheSelectionAndStillRescans) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> block;
        std::string reason;
    } cases[] = {
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "Is a directory"},
        {"a link to itself", [](const fs::path& f) { fs::create_symlink(f, f); },
         "Too many levels of symbolic links"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path folder = dir.path() / std::to_string(n++);
        TempDir::WriteAt(folder / "widgets/a.zip");
        TempDir::WriteAt(folder / "widgets/b.zip");
        TempDir::WriteAt(folder / "selected.txt", "a.zip\r\n");
        Core& core = MakeCore(FakeReader(kAbc), folder);
        Scan(core);
        QSignalSpy written(&core, &Core::selectionWritten);
        core.Toggle(0); // Alpha: unticked, on file
        core.Toggle(1); // Bravo: ticked, on file
        ASSERT_TRUE(written.wait(10000)) << c.what;
        core.Toggle(0); // Alpha: ticked again, not on file yet
        const fs::path file = folder / "selected.txt";
        fs::remove(file);
        c.block(file);
        TempDir::WriteAt(folder / "widgets/c.zip");
        QSignalSpy unreadable(&core, &Core::selectionUnreadable);
        QSignalSpy finished(&core, &Core::reloadFinished);
        EXPECT_TRUE(core.Reload()) << c.what;
        ASSERT_TRUE(WaitForCount(finished, 1)) << c.what;
        ASSERT_EQ(unreadable.count(), 1) << c.what;
        EXPECT_EQ(unreadable.at(0).at(0).value<std::string>(),
                  "Unable to open file \"" + file.string() + "\": " + c.reason)
            << c.what;
        EXPECT_EQ(core.Widgets().Count(), 3) << c.what; // the new scan ran
        EXPECT_EQ(CheckedNames(core), (std::vector<std::string>{"a.zip", "b.zip"})) << c.what;
        EXPECT_EQ(shown.counts, std::make_pair(3, 2)) << c.what;
    }
}

TEST_F(CoreTest, AnEditBySomeoneElseIsAppliedAsAReloadAndOwnWritesAreNot) {
    for (const bool inPlace : {true, false}) {
        const fs::path folder = dir.path() / (inPlace ? "in place" : "moved over");
        for (const char* n : {"a.zip", "b.zip", "c.zip"}) {
            TempDir::WriteAt(folder / "widgets" / n);
        }
        const fs::path file = folder / "selected.txt";
        TempDir::WriteAt(file, "a.zip\r\n");
        Core& core = MakeCore(FakeReader(kAbc), folder);
        Scan(core);
        if (!core.WatchingSelection()) {
            GTEST_SKIP() << "no inotify instance to be had here";
        }
        QSignalSpy edited(&core, &Core::selectionEdited);
        QSignalSpy finished(&core, &Core::reloadFinished);
        WriteAsAnother(file, "a.zip\nc.zip\n", inPlace);
        ASSERT_TRUE(WaitForCount(finished, 1)) << inPlace;
        EXPECT_EQ(edited.count(), 1) << inPlace;
        EXPECT_EQ(CheckedNames(core), (std::vector<std::string>{"a.zip", "c.zip"})) << inPlace;
        EXPECT_EQ(core.SelectedCount(), 2) << inPlace;

        // The program's own writes, and a rewrite of the same bytes, are no edits.
        QSignalSpy written(&core, &Core::selectionWritten);
        core.Toggle(1); // Bravo
        ASSERT_TRUE(written.wait(10000)) << inPlace;
        EXPECT_EQ(ReadAll(file), "a.zip\r\nb.zip\r\nc.zip\r\n") << inPlace;
        WriteAsAnother(file, "a.zip\r\nb.zip\r\nc.zip\r\n", inPlace);
        QTest::qWait(300);
        EXPECT_EQ(edited.count(), 1) << inPlace;
        EXPECT_EQ(finished.count(), 1) << inPlace;
        EXPECT_FALSE(core.Scanning()) << inPlace;
    }
}

TEST_F(CoreTest, AnEditWhileTicksWaitToBeWrittenKeepsBoth) {
    for (const char* n : {"a.zip", "b.zip", "c.zip", "d.zip"}) {
        dir.Write(std::string("widgets/") + n);
    }
    dir.Write("selected.txt", "a.zip\r\nb.zip\r\n");
    Core& core =
        MakeCore(FakeReader({{"a.zip", "A"}, {"b.zip", "B"}, {"c.zip", "C"}, {"d.zip", "D"}}));
    Scan(core);
    if (!core.WatchingSelection()) {
        GTEST_SKIP() << "no inotify instance to be had here";
    }
    QSignalSpy finished(&core, &Core::reloadFinished);
    QSignalSpy written(&core, &Core::selectionWritten);
    core.Toggle(0); // A unticked
    core.Toggle(3); // D ticked
    // Written against the file as it was: it adds C and knows nothing of the ticks.
    WriteAsAnother(dir.path() / "selected.txt", "a.zip\r\nb.zip\r\nc.zip\r\n", true);
    ASSERT_TRUE(WaitForCount(finished, 1));
    EXPECT_EQ(CheckedNames(core), (std::vector<std::string>{"b.zip", "c.zip", "d.zip"}));
    ASSERT_TRUE(WaitForCount(written, 1));
    EXPECT_EQ(written.at(0).at(0).toBool(), true);
    auto lines = tovimo::ParseSelectionText(ReadAll(dir.path() / "selected.txt"));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"b.zip", "c.zip", "d.zip"}));
}

// During a scan an edit waits for its reload; a write before that must not lose it. The scan
// is held after its second package until the test lets it go on.
TEST_F(CoreTest, AnEditDuringAScanSurvivesTheWritesBeforeItsReload) {
    for (const bool byClose : {false, true}) {
        const fs::path folder = dir.path() / (byClose ? "close" : "tick");
        for (int i = 0; i < 10; ++i) {
            TempDir::WriteAt(folder / "widgets" / ("p" + std::to_string(i) + ".zip"));
        }
        const fs::path file = TempDir::WriteAt(folder / "selected.txt", "");
        std::vector<tovimo::FoundFile> listed;
        tovimo::FindFiles((folder / "widgets").string() + "/", folder / "widgets", ".zip", listed);
        ASSERT_EQ(listed.size(), 10u);
        const std::string first = listed[0].native.filename().string();
        const std::string second = listed[1].native.filename().string();
        const std::string unreached = listed[5].native.filename().string();

        const auto gate = std::make_shared<std::atomic<bool>>(false);
        struct Release {
            std::shared_ptr<std::atomic<bool>> gate;
            ~Release() { *gate = true; }
        } release{gate};
        Core& core = MakeCore(
            [gate, first, second](const fs::path& f, std::string_view, tovimo::WidgetInfo&) {
                const std::string name = f.filename().string();
                while (name != first && name != second && !*gate) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                return false;
            },
            folder);
        QSignalSpy written(&core, &Core::selectionWritten);
        QSignalSpy queued(&core, &Core::reloadQueued);
        QSignalSpy finished(&core, &Core::reloadFinished);
        bool done = false;
        AtEveryStep(core, [&] {
            if (core.Widgets().Count() != 2 || done) {
                return;
            }
            done = true;
            // The edit ticks a package reached, one not reached and one put there with it, which
            // this scan's listing never met; the user ticks another.
            TempDir::WriteAt(folder / "widgets" / "new.zip");
            WriteAsAnother(file, first + "\r\n" + unreached + "\r\nnew.zip\r\n", false);
            core.Toggle(1);
            if (byClose) {
                core.Close(); // before the watch has told of the edit
                *gate = true;
            }
        });
        std::vector<std::string> want = {first, second, unreached, "new.zip"};
        std::sort(want.begin(), want.end());
        core.ScanWidgets();
        if (byClose) {
            WaitForScan(core);
            EXPECT_TRUE(core.EndRequested());
        } else {
            ASSERT_TRUE(WaitForCount(written, 1));
            EXPECT_TRUE(core.Scanning()); // held: the edit's reload is still to come
            EXPECT_EQ(queued.count(), 1);
            EXPECT_EQ(CheckedNames(core), (std::vector<std::string>{first, second}));
        }
        auto lines = tovimo::ParseSelectionText(ReadAll(file));
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, want) << byClose;
        *gate = true;
        if (!byClose) {
            ASSERT_TRUE(WaitForCount(finished, 1));
            EXPECT_EQ(CheckedNames(core), want);
            EXPECT_EQ(core.SelectedCount(), 4);
        }
    }
}

// Packages are read on worker threads; every result must land in its own row.
TEST_F(CoreTest, ManyPackagesReadAsideLandInTheirOwnRows) {
    for (int i = 0; i < 300; ++i) {
        dir.Write("widgets/p" + std::to_string(i) + ".zip");
    }
    std::atomic<int> calls{0};
    Core& core =
        MakeCore([&](const fs::path& file, std::string_view text, tovimo::WidgetInfo& out) {
            ++calls;
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::hash<std::string>{}(file) % 200));
            out.title = "T-" + std::string(text);
            out.version = file.filename().string();
            return true;
        });
    Scan(core);
    ASSERT_EQ(core.Widgets().Count(), 300);
    for (int r = 0; r < 300; ++r) {
        const auto& row = core.Widgets().At(r);
        EXPECT_EQ(*row.title, "T-" + row.fileName);
        EXPECT_EQ(row.version, row.fileName);
    }
    // A rescan closed half way: its remaining reads are dropped, not stored in the wrong rows.
    AtEveryStep(core, [&] {
        if (core.Widgets().Count() == 150 && !core.EndRequested()) {
            core.Close();
        }
    });
    ASSERT_TRUE(core.Refresh());
    WaitForScan(core);
    ASSERT_EQ(core.Widgets().Count(), 150);
    for (int r = 0; r < 150; ++r) {
        const auto& row = core.Widgets().At(r);
        EXPECT_EQ(*row.title, "T-" + row.fileName);
    }
    EXPECT_GE(calls.load(), 450);
}

// An error while a result is handled ends the scan with its finishing steps; the error goes on
// to the application from the event that ran the step.
TEST_F(CoreTest, FinishingStepsRunWhenAStepFails) {
    dir.Write("widgets/a.zip");
    Core& core = MakeCore([](const fs::path&, std::string_view, tovimo::WidgetInfo&) -> bool {
        throw tovimo::Error("boom");
    });
    Scan(core);
    EXPECT_EQ(EventErrors(), std::vector<std::string>{"boom"});
    EXPECT_EQ(shown.statuses.back(), "Ready");
    EXPECT_FALSE(shown.progressVisible);
    EXPECT_EQ(shown.counts, std::make_pair(1, 0));
}

TEST_F(CoreTest, DestroyDuringAScanEmptiesEverything) {
    for (int i = 0; i < 50; ++i) {
        dir.Write("widgets/p" + std::to_string(i) + ".zip");
    }
    dir.Write("selected.txt", "p1.zip\r\n");
    Core& core = MakeCore(FakeReader({}));
    core.ScanWidgets();
    ASSERT_TRUE(QTest::qWaitFor([&] { return core.Widgets().Count() > 2; }, 30000));
    core.Destroy();
    EXPECT_FALSE(core.Scanning());
    EXPECT_EQ(core.Widgets().Count(), 0);
    EXPECT_TRUE(core.Selection().Entries().empty());
    QTest::qWait(20); // late events of the abandoned scan change nothing
    EXPECT_EQ(core.Widgets().Count(), 0);
    EXPECT_TRUE(EventErrors().empty());
}

} // namespace
