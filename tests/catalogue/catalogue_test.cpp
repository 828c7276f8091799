#include "catalogue.h"
#include "error.h"

#include <QImage>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

using namespace tovimo;

namespace {

int Sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(CompareTitles, FoldsOnlyAsciiLettersAndComparesBytes) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"abc", "ABC", 0},
        {"Alpha", "ALPHA2", -1},
        {"ALPHA2", "beta", -1},
        {"", "a", -1},
        {"a", "", 1},
        {"[", "a", 1},               // '[' (91) is above 'A' (65): only a..z are folded
        {"_x", "ax", 1},             // '_' (95) against the folded 'A' (65)
        {"\xc3\xa9", "e", 1},        // bytes above 127 compare as unsigned values
        {"\xc3\xa9", "\xc3\x89", 1}, // non-ASCII letters are not folded
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sign(CompareTitles(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(CompareTitles("abc", "abd"), 'C' - 'D');
    EXPECT_EQ(CompareTitles("abcde", "ABC"), 2);
}

class CatalogueTest : public ::testing::Test {
protected:
    int Add(const std::string& file, bool checked, const std::string& title = {}) {
        const int row = cat.AddRow(file, file, checked);
        cat.StoreRead(row, title, "v" + file, "d" + file, {});
        return row;
    }
    Catalogue cat;
};

TEST_F(CatalogueTest, EmptyCatalogueHasOnlyTheHeaderRow) {
    EXPECT_EQ(cat.RowCount(), 1);
    EXPECT_EQ(cat.rowCount(), 0);
    EXPECT_EQ(cat.SetAllChecked(true), 0);
    EXPECT_EQ(cat.SetAllChecked(false), 0);
    cat.SortByTitle();
    EXPECT_EQ(cat.RowCount(), 1);
    EXPECT_EQ(cat.Cell(ColFileName, 0), "");
    EXPECT_TRUE(cat.CheckedRows().empty());
}

TEST_F(CatalogueTest, OutOfRangeCellsFailWithTheCellInTheMessage) {
    Add("a.zip", false);
    struct Case {
        int col, row;
        const char* message;
    } cases[] = {
        {4, 2, "Index Out of range Cell[Col=4 Row=2]"},
        {0, -1, "Index Out of range Cell[Col=0 Row=-1]"},
        {5, 1, "Index Out of range Cell[Col=5 Row=1]"},
        {-1, 0, "Index Out of range Cell[Col=-1 Row=0]"},
    };
    for (const auto& c : cases) {
        try {
            cat.Cell(c.col, c.row);
            ADD_FAILURE() << "no error for " << c.col << "," << c.row;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_THROW(cat.SetCell(c.col, c.row, "1"), Error);
    }
    EXPECT_THROW(cat.PackageFileOf(2), Error);
    EXPECT_EQ(cat.PackageFileOf(0).fileName, "");
    EXPECT_EQ(cat.PackageFileOf(1).fileName, "a.zip");
}

TEST_F(CatalogueTest, SelectAllDeselectAllAndToggles) {
    Add("a.zip", false);
    Add("b.zip", true);
    Add("c.zip", false);
    EXPECT_EQ(cat.SetAllChecked(true), 3);
    for (int r = 1; r <= 3; ++r) {
        EXPECT_EQ(cat.Cell(ColCheck, r), "1");
    }
    EXPECT_EQ(cat.SetAllChecked(false), 0);
    for (int r = 1; r <= 3; ++r) {
        EXPECT_EQ(cat.Cell(ColCheck, r), "0");
    }
    EXPECT_EQ(cat.ToggleCheck(2), "1");
    EXPECT_EQ(cat.ToggleCheck(2), "0");
    // The grid's toggle turns any text other than "1" into "1".
    cat.SetCell(ColCheck, 1, "7");
    EXPECT_EQ(cat.ToggleCheck(1), "1");
    // Space on another column: (v + 1) mod 2 of the number the text spells, 0 if none.
    struct Flip {
        const char* before;
        const char* after;
    } flips[] = {{"0", "1"},  {"1", "0"},   {"2", "1"}, {"x", "1"},
                 {"-1", "0"}, {"-2", "-1"}, {"", "1"}};
    for (const auto& f : flips) {
        cat.SetCell(ColCheck, 3, f.before);
        EXPECT_EQ(cat.FlipCheckByNumber(3), f.after) << f.before;
    }
}

TEST_F(CatalogueTest, ModelToggleEmitsTheCountRuleSignal) {
    Add("a.zip", false);
    std::vector<int> toggled;
    QObject::connect(&cat, &Catalogue::checkToggled, [&](int row) { toggled.push_back(row); });
    EXPECT_TRUE(cat.setData(cat.index(0, ColCheck), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(cat.Cell(ColCheck, 1), "1");
    EXPECT_EQ(cat.data(cat.index(0, ColCheck), Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_FALSE(cat.setData(cat.index(0, ColTitle), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(toggled, std::vector<int>{1});
}

TEST_F(CatalogueTest, SortByTitlePutsUntitledFirstAndMovesWholeRows) {
    QImage icon(4, 4, QImage::Format_ARGB32);
    icon.fill(Qt::red);
    const int beta = Add("b.zip", true, "beta");
    Add("u.zip", false);
    const int alpha = Add("a.zip", false, "Alpha");
    Add("A2.zip", true, "ALPHA2");
    cat.StoreRead(beta, "beta", "vb.zip", "db.zip", icon);
    (void)alpha;
    cat.SortByTitle();
    EXPECT_EQ(cat.Cell(ColFileName, 1), "u.zip");
    EXPECT_FALSE(cat.RowTitle(1));
    EXPECT_EQ(cat.Cell(ColFileName, 2), "a.zip");
    EXPECT_EQ(cat.Cell(ColFileName, 3), "A2.zip");
    EXPECT_EQ(cat.Cell(ColFileName, 4), "b.zip");
    EXPECT_EQ(*cat.RowTitle(4), "beta");
    EXPECT_EQ(cat.Cell(ColCheck, 4), "1");
    EXPECT_EQ(cat.Cell(ColVersion, 4), "vb.zip");
    EXPECT_EQ(cat.Cell(ColDescription, 4), "db.zip");
    ASSERT_NE(cat.RowIcon(4), nullptr);
    EXPECT_EQ(cat.RowIcon(4)->pixelColor(0, 0), QColor(Qt::red));
    EXPECT_EQ(cat.RowIcon(2), nullptr);
    EXPECT_EQ(cat.NativePath(4), "b.zip");
}

TEST_F(CatalogueTest, EmptyTitleAndNullIconAreNotStored) {
    const int row = cat.AddRow("x.zip", "x.zip", false);
    cat.StoreRead(row, "", "1.0", "desc", QImage());
    EXPECT_FALSE(cat.RowTitle(row).has_value());
    EXPECT_EQ(cat.RowIcon(row), nullptr);
    EXPECT_FALSE(cat.data(cat.index(0, ColTitle), Catalogue::TitleRole).isValid());
    EXPECT_EQ(cat.data(cat.index(0, ColVersion), Qt::DisplayRole).toString(), "1.0");
    EXPECT_EQ(cat.Cell(ColTitle, row), "");
}

TEST_F(CatalogueTest, ClearWidgetsLeavesTheHeaderRow) {
    Add("a.zip", true, "A");
    Add("b.zip", false);
    cat.ClearWidgets();
    EXPECT_EQ(cat.RowCount(), 1);
    cat.ClearWidgets();
    EXPECT_EQ(cat.RowCount(), 1);
}

TEST_F(CatalogueTest, CheckedRowsAreACopyInRowOrder) {
    Add("a.zip", false, "A");
    Add("dir\\b.zip", true, "B");
    Add("c.zip", true);
    const auto rows = cat.CheckedRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].row, 2);
    EXPECT_EQ(rows[0].fileName, "dir\\b.zip");
    EXPECT_EQ(*rows[0].title, "B");
    EXPECT_EQ(rows[1].row, 3);
    EXPECT_FALSE(rows[1].title.has_value());
}

// Every change a reader can see moves the version on, and a copy names the version it shows.
TEST_F(CatalogueTest, EveryVisibleChangeMovesTheVersion) {
    const struct {
        const char* what;
        std::function<void(Catalogue&)> change;
    } changes[] = {
        {"add", [](Catalogue& c) { c.AddRow("z.zip", "z.zip", false); }},
        {"read", [](Catalogue& c) { c.StoreRead(1, "Z", "1", "d", {}); }},
        {"cell", [](Catalogue& c) { c.SetCell(ColVersion, 1, "2"); }},
        {"toggle", [](Catalogue& c) { c.ToggleCheck(1); }},
        {"flip", [](Catalogue& c) { c.FlipCheckByNumber(1); }},
        {"select all", [](Catalogue& c) { c.SetAllChecked(true); }},
        {"sort", [](Catalogue& c) { c.SortByTitle(); }},
        {"clear", [](Catalogue& c) { c.ClearWidgets(); }},
    };
    Add("a.zip", true, "A");
    for (const auto& c : changes) {
        const uint64_t before = cat.Version();
        c.change(cat);
        EXPECT_NE(cat.Version(), before) << c.what;
        uint64_t seen = 0;
        cat.CheckedRows(&seen);
        EXPECT_EQ(seen, cat.Version()) << c.what;
    }
}

// Readers on other threads copy under the lock while the owning thread rewrites the rows.
TEST_F(CatalogueTest, ReadersOnOtherThreadsSeeConsistentCopies) {
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                for (const auto& r : cat.CheckedRows()) {
                    // Every checked row's title is its file name without ".zip".
                    if (r.title) {
                        ASSERT_EQ(*r.title + ".zip", r.fileName);
                    }
                }
                try {
                    const auto f = cat.PackageFileOf(1);
                    (void)f;
                } catch (const Error&) {
                }
                ++reads;
            }
        });
    }
    // Rewrite until the readers have really overlapped the writes (bounded all the same).
    for (int round = 0; round < 200 || (reads < 100 && round < 200000); ++round) {
        cat.ClearWidgets();
        for (int i = 0; i < 20; ++i) {
            const std::string name = "w" + std::to_string((i * 7) % 20);
            const int row = cat.AddRow(name + ".zip", name + ".zip", i % 2 == 0);
            cat.StoreRead(row, name, "", "", {});
        }
        cat.SortByTitle();
        cat.SetAllChecked(round % 2 == 0);
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_GT(reads.load(), 0);
}

} // namespace
