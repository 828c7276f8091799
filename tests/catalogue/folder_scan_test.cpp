#include "catalogue.h"
#include "folder_scan.h"
#include "selection.h"
#include "temp_dir.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <unistd.h>

using namespace tovimo;

namespace {

std::string DirText(const TempDir& d) {
    return d.path().string() + "/";
}

// A window stand-in that records what the scan shows.
class RecordingHost : public ScanHost {
public:
    void SetStatusText(const std::string& text) override { statuses.push_back(text); }
    void SetProgress(int position) override { progress.push_back(position); }
    void SetProgressVisible(bool visible) override { progressVisible = visible; }
    void Yield() override {
        ++yields;
        if (onYield) {
            onYield(yields);
        }
    }
    bool EndRequested() const override { return endRequested; }
    void ShowCatalogue(bool empty) override { shownEmpty = empty; }
    void SetCounts(int packages, int selected) override { counts = {packages, selected}; }

    std::vector<std::string> statuses;
    std::vector<int> progress;
    bool progressVisible = false;
    int yields = 0;
    bool endRequested = false;
    std::optional<bool> shownEmpty;
    std::pair<int, int> counts{-1, -1};
    std::function<void(int)> onYield;
};

// Titles come from a table keyed by file name; unknown names fail to read.
PackageReader FakeReader(std::map<std::string, std::string> titles) {
    return [titles = std::move(titles)](const std::filesystem::path& file, std::string_view,
                                        WidgetInfo& out) {
        const auto it = titles.find(file.filename().string());
        if (it == titles.end()) {
            return false;
        }
        out.title = it->second;
        out.version = "1.0";
        return true;
    };
}

class ScanTest : public ::testing::Test {
protected:
    void Run() { scan.Run(DirText(dir), dir.path(), selection, selectedCount); }
    TempDir dir;
    Catalogue cat;
    RecordingHost host;
    SelectionList selection;
    int32_t selectedCount = 42;
    FolderScan scan{cat, host,
                    FakeReader({{"c.zip", "Charlie"}, {"a.zip", "alpha"}, {"b.zip", "Bravo"}})};
};

TEST_F(ScanTest, EmptyFolderGoesScanningSortingReady) {
    Run();
    EXPECT_EQ(host.statuses, (std::vector<std::string>{"Scanning...", "Sorting...", "Ready"}));
    EXPECT_EQ(host.progress, std::vector<int>{0});
    EXPECT_FALSE(host.progressVisible);
    EXPECT_EQ(host.shownEmpty, true);
    EXPECT_EQ(host.counts, std::make_pair(0, 0));
    EXPECT_EQ(selectedCount, 0);
    EXPECT_FALSE(scan.Running());
}

TEST_F(ScanTest, ThreePackagesReadCheckedAndSorted) {
    dir.Write("sub/c.zip");
    dir.Write("a.zip");
    dir.Write("b.zip");
    dir.Write("broken.zip");
    selection.Assign({"SUB\\C.ZIP", "broken.zip", "missing.zip", "broken.zip"});
    Run();
    EXPECT_EQ(host.progress, (std::vector<int>{0, 0, 25, 50, 75}));
    EXPECT_EQ(host.statuses.back(), "Ready");
    EXPECT_EQ(host.shownEmpty, false);
    EXPECT_EQ(host.counts, std::make_pair(4, 2));
    EXPECT_EQ(selectedCount, 2);
    ASSERT_EQ(cat.RowCount(), 5);
    // The unreadable package comes first, then by title without regard to ASCII case.
    EXPECT_EQ(cat.Cell(ColFileName, 1), "broken.zip");
    EXPECT_FALSE(cat.RowTitle(1));
    EXPECT_EQ(cat.Cell(ColVersion, 1), "");
    EXPECT_EQ(cat.Cell(ColFileName, 2), "a.zip");
    EXPECT_EQ(cat.Cell(ColFileName, 3), "b.zip");
    EXPECT_EQ(cat.Cell(ColFileName, 4), "sub\\c.zip");
    EXPECT_EQ(cat.Cell(ColCheck, 4), "1");
    EXPECT_EQ(cat.Cell(ColCheck, 1), "1");
    EXPECT_EQ(cat.Cell(ColCheck, 2), "0");
    EXPECT_EQ(cat.NativePath(4), std::filesystem::path("sub/c.zip"));
}

TEST_F(ScanTest, ProgressPositionsForThreePackages) {
    for (const char* n : {"a.zip", "b.zip", "c.zip"}) {
        dir.Write(n);
    }
    Run();
    // The first position is the scan's start; then one per package, never 100.
    EXPECT_EQ(host.progress, (std::vector<int>{0, 0, 33, 66}));
}

TEST_F(ScanTest, EndRequestStopsBeforeTheNextPackageAndSkipsTheSort) {
    for (const char* n : {"c.zip", "b.zip", "a.zip"}) {
        dir.Write(n);
    }
    // Closed while the first package's row stands.
    host.onYield = [&](int) {
        if (cat.RowCount() == 2) {
            host.endRequested = true;
        }
    };
    Run();
    EXPECT_EQ(cat.RowCount(), 2);
    EXPECT_EQ(std::count(host.statuses.begin(), host.statuses.end(), "Sorting..."), 0);
    EXPECT_EQ(host.statuses.back(), "Ready");
    EXPECT_FALSE(host.progressVisible);
    EXPECT_EQ(host.counts.first, 1);
}

TEST_F(ScanTest, CloseDuringTheScanKeepsTicksOfPackagesNotReachedYet) {
    for (const char* n : {"a.zip", "b.zip", "c.zip", "d.zip"}) {
        dir.Write(n);
    }
    selection.Assign({"a.zip", "b.zip", "C.ZIP", "d.zip", "gone.zip"});
    SelectionList saved;
    host.onYield = [&](int n) {
        if (n == 1) {
            // Before the folder is listed nothing is known: every entry is kept.
            SelectionList early = selection;
            SaveSelection(cat, early, &scan);
            EXPECT_EQ(early.Entries(), selection.Entries());
        }
        if (cat.RowCount() == 3 && !host.endRequested) { // two packages have rows
            cat.SetCell(ColCheck, 1, "0");               // the user unticks the first one
            saved = selection;
            SaveSelection(cat, saved, &scan);
            host.endRequested = true;
        }
    };
    Run();
    std::vector<std::string> entries = saved.Entries();
    std::sort(entries.begin(), entries.end());
    // Rows made so far give their own states; unreached packages keep their ticks (in the
    // package's own letter case); a package no longer in the folder is dropped.
    std::vector<std::string> made;
    for (int r = 1; r < cat.RowCount(); ++r) {
        made.push_back(cat.Cell(ColFileName, r));
    }
    ASSERT_EQ(made.size(), 2u);
    std::vector<std::string> expected;
    for (const char* n : {"a.zip", "b.zip", "c.zip", "d.zip"}) {
        const bool isFirstRow = n == made[0];
        if (!isFirstRow) {
            expected.push_back(n);
        }
    }
    EXPECT_EQ(entries, expected);
    EXPECT_FALSE(scan.Running());
    SaveSelection(cat, saved, &scan); // not running: only the rows count
    EXPECT_EQ(saved.Entries().size(), 1u);
}

// Packages are read on worker threads; every result must land in its own row.
TEST_F(ScanTest, ManyPackagesReadAsideLandInTheirOwnRows) {
    for (int i = 0; i < 300; ++i) {
        dir.Write("p" + std::to_string(i) + ".zip");
    }
    std::atomic<int> calls{0};
    FolderScan many(cat, host,
                    [&](const std::filesystem::path& file, std::string_view text, WidgetInfo& out) {
                        ++calls;
                        std::this_thread::sleep_for(
                            std::chrono::microseconds((std::hash<std::string>{}(file) % 200)));
                        out.title = "T-" + std::string(text);
                        out.version = file.filename().string();
                        return true;
                    });
    int stopAt = 0;
    host.onYield = [&](int) {
        if (stopAt > 0 && cat.RowCount() > stopAt) {
            host.endRequested = true;
        }
    };
    for (int round = 0; round < 2; ++round) {
        host.endRequested = false;
        stopAt = round == 0 ? 0 : 150;
        many.Run(DirText(dir), dir.path(), selection, selectedCount);
        const int rows = cat.RowCount() - 1;
        EXPECT_EQ(rows, round == 0 ? 300 : 150);
        for (int r = 1; r <= rows; ++r) {
            const std::string file = cat.Cell(ColFileName, r);
            EXPECT_EQ(*cat.RowTitle(r), "T-" + file);
            EXPECT_EQ(cat.Cell(ColVersion, r), file);
        }
    }
    EXPECT_GE(calls.load(), 450);
}

TEST_F(ScanTest, FinishingStepsRunWhenTheReaderThrows) {
    dir.Write("a.zip");
    FolderScan failing(cat, host,
                       [](const std::filesystem::path&, std::string_view, WidgetInfo&) -> bool {
                           throw std::runtime_error("boom");
                       });
    EXPECT_THROW(failing.Run(DirText(dir), dir.path(), selection, selectedCount),
                 std::runtime_error);
    EXPECT_EQ(host.statuses.back(), "Ready");
    EXPECT_FALSE(host.progressVisible);
    EXPECT_FALSE(failing.Running());
}

} // namespace
