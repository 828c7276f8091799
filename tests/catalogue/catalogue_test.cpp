#include "catalogue.h"
#include "error.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <numeric>
#include <thread>
#include <tuple>

using namespace tovimo;

namespace {

int Sign(int v) {
    return (v > 0) - (v < 0);
}

// A picture of one colour, given as 0xRRGGBBAA.
SharedPicture Filled(int w, int h, uint32_t rgba) {
    auto picture = std::make_shared<Picture>();
    picture->width = w;
    picture->height = h;
    for (int i = 0; i < w * h; ++i) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            picture->rgba.push_back(static_cast<uint8_t>(rgba >> shift));
        }
    }
    return picture;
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

TEST_F(CatalogueTest, EmptyCatalogue) {
    EXPECT_EQ(cat.Count(), 0);
    EXPECT_EQ(cat.SetAllChecked(true), 0);
    EXPECT_EQ(cat.SetAllChecked(false), 0);
    EXPECT_TRUE(cat.SortByTitle().empty());
    EXPECT_EQ(cat.Count(), 0);
    EXPECT_EQ(cat.PackageFileOf(0).fileName, ""); // the header row
    EXPECT_TRUE(cat.CheckedRows().empty());
}

// Outside the rows, every access fails with the cell's message, the row as the grid counts it.
TEST_F(CatalogueTest, OutOfRangeRowsFailWithTheCellInTheMessage) {
    Add("a.zip", false);
    struct Case {
        const char* what;
        std::function<void()> access;
        const char* message;
    } cases[] = {
        {"wire row past the end", [&] { cat.PackageFileOf(2); },
         "Index Out of range Cell[Col=4 Row=2]"},
        {"negative wire row", [&] { cat.CheckedPackageFileOf(-1); },
         "Index Out of range Cell[Col=4 Row=-1]"},
        {"row past the end", [&] { cat.At(1); }, "Index Out of range Cell[Col=0 Row=2]"},
        {"tick past the end", [&] { cat.SetChecked(1, true); },
         "Index Out of range Cell[Col=0 Row=2]"},
        {"read past the end", [&] { cat.StoreRead(-1, "t", "", "", {}); },
         "Index Out of range Cell[Col=0 Row=0]"},
    };
    for (const auto& c : cases) {
        try {
            c.access();
            ADD_FAILURE() << "no error for " << c.what;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }
    EXPECT_EQ(cat.PackageFileOf(1).fileName, "a.zip");
    EXPECT_FALSE(cat.CheckedPackageFileOf(0)); // the header row is never served
    EXPECT_FALSE(cat.CheckedPackageFileOf(1));
    cat.SetChecked(0, true);
    EXPECT_EQ(cat.CheckedPackageFileOf(1)->fileName, "a.zip");
}

TEST_F(CatalogueTest, SelectAllDeselectAllAndSingleTicks) {
    Add("a.zip", false);
    Add("b.zip", true);
    Add("c.zip", false);
    EXPECT_EQ(cat.SetAllChecked(true), 3);
    for (int r = 0; r < 3; ++r) {
        EXPECT_TRUE(cat.At(r).checked);
    }
    EXPECT_EQ(cat.SetAllChecked(false), 0);
    for (int r = 0; r < 3; ++r) {
        EXPECT_FALSE(cat.At(r).checked);
    }
    cat.SetChecked(1, true);
    EXPECT_TRUE(cat.At(1).checked);
    EXPECT_FALSE(cat.At(0).checked);
}

TEST_F(CatalogueTest, SortByTitlePutsUntitledFirstAndMovesWholeRows) {
    const SharedPicture icon = Filled(4, 4, 0xFF0000FF);
    const int beta = Add("b.zip", true, "beta");
    Add("u.zip", false);
    Add("a.zip", false, "Alpha");
    Add("A2.zip", true, "ALPHA2");
    cat.StoreRead(beta, "beta", "vb.zip", "db.zip", icon);
    const BlankReason why{BlankKind::NotZip, {}, 0, {}};
    cat.StoreRead(1, "", "", "", {}, why);
    const std::vector<int> moved = cat.SortByTitle();
    EXPECT_EQ(moved, (std::vector<int>{3, 0, 1, 2}));
    const std::vector<std::string> files{"u.zip", "a.zip", "A2.zip", "b.zip"};
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(cat.At(r).fileName, files[r]);
    }
    EXPECT_FALSE(cat.At(0).title);
    EXPECT_EQ(cat.At(0).blank, why);
    EXPECT_FALSE(cat.At(3).blank);
    const auto& b = cat.At(3);
    EXPECT_EQ(*b.title, "beta");
    EXPECT_TRUE(b.checked);
    EXPECT_EQ(b.version, "vb.zip");
    EXPECT_EQ(b.description, "db.zip");
    ASSERT_TRUE(b.icon);
    EXPECT_EQ(b.icon, icon);
    EXPECT_FALSE(cat.At(1).icon);
    EXPECT_EQ(b.nativePath, "b.zip");
    // Readers see the new order and the row numbers the wire uses.
    const auto rows = cat.CheckedRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].row, 3);
    EXPECT_EQ(rows[1].row, 4);
}

// Titles alike in their first eight letters, prefixes of each other, letter case and bytes
// above ASCII: the order is that of CompareTitles, equal titles in scan order.
TEST_F(CatalogueTest, SortByTitleOrdersLongAndAlikeTitlesAsCompareTitles) {
    std::vector<std::string> titles{"Weather station b",
                                    "weather STATION a",
                                    "Weather",
                                    "weather",
                                    "Weather s",
                                    "\xc3\x89t\xc3\xa9 widget",
                                    "Zoo",
                                    "weather station",
                                    "WEATHER STATION A",
                                    "Weathe",
                                    "",
                                    "weatherstation",
                                    "Weather station b",
                                    "\x7f",
                                    "_x"};
    for (size_t i = 0; i < titles.size(); ++i) {
        Add("p" + std::to_string(i) + ".zip", false, titles[i]);
    }
    // An order worked out before the last row came is not applied as it stands.
    const std::vector<int> stale = cat.TitleOrder();
    Add("late.zip", false, "Weather station a");
    titles.push_back("Weather station a");
    std::vector<size_t> expected(titles.size());
    std::iota(expected.begin(), expected.end(), size_t{0});
    std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) {
        return tovimo::CompareTitles(titles[a], titles[b]) < 0;
    });
    cat.Reorder(stale);
    for (size_t r = 0; r < titles.size(); ++r) {
        const std::string file = expected[r] + 1 == titles.size()
                                     ? "late.zip"
                                     : "p" + std::to_string(expected[r]) + ".zip";
        EXPECT_EQ(cat.At(int(r)).fileName, file) << r;
        EXPECT_EQ(cat.Find(file), int(r));
    }
}

// The lookup by file name follows the rows through a sort, a clear and a new scan.
TEST_F(CatalogueTest, IconsByFileNameFollowTheRows) {
    const SharedPicture red = Filled(2, 2, 0xFF0000FF);
    const SharedPicture blue = Filled(2, 2, 0x0000FFFF);
    const SharedPicture green = Filled(2, 2, 0x00FF00FF);
    // A null picture in `want`: a row without an icon.
    const auto check = [&](const char* when,
                           const std::vector<std::tuple<const char*, bool, SharedPicture>>& want) {
        for (const auto& [file, row, picture] : want) {
            bool known = false;
            const SharedPicture icon = cat.IconOfFile(file, known);
            EXPECT_EQ(known, row) << when << ": " << file;
            EXPECT_EQ(icon, picture) << when << ": " << file;
        }
    };
    cat.StoreRead(cat.AddRow("z.zip", "z.zip", false), "Zed", "", "", red);
    Add("dir\\u.zip", false);
    cat.StoreRead(cat.AddRow("a.zip", "a.zip", false), "Ant", "", "", blue);
    const std::vector<std::tuple<const char*, bool, SharedPicture>> scanned{
        {"z.zip", true, red},
        {"dir\\u.zip", true, nullptr},
        {"a.zip", true, blue},
        {"dir/u.zip", false, nullptr},
        {"", false, nullptr}};
    check("scanned", scanned);
    EXPECT_EQ(cat.SortByTitle(), (std::vector<int>{2, 0, 1}));
    check("sorted", scanned);
    cat.ClearWidgets();
    check("cleared", {{"z.zip", false, nullptr}, {"a.zip", false, nullptr}});
    cat.StoreRead(cat.AddRow("a.zip", "a.zip", false), "", "", "", green);
    check("scanned again", {{"a.zip", true, green}, {"z.zip", false, nullptr}});
}

TEST_F(CatalogueTest, EmptyTitleIsNotStored) {
    const int row = cat.AddRow("x.zip", "x.zip", false);
    cat.StoreRead(row, "", "1.0", "desc", nullptr);
    EXPECT_FALSE(cat.At(row).title.has_value());
    EXPECT_FALSE(cat.At(row).icon);
    EXPECT_EQ(cat.At(row).version, "1.0");
}

TEST_F(CatalogueTest, ClearWidgetsLeavesNoRow) {
    Add("a.zip", true, "A");
    Add("b.zip", false);
    cat.ClearWidgets();
    EXPECT_EQ(cat.Count(), 0);
    cat.ClearWidgets();
    EXPECT_EQ(cat.Count(), 0);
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
        {"read", [](Catalogue& c) { c.StoreRead(0, "Z", "1", "d", {}); }},
        {"untick", [](Catalogue& c) { c.SetChecked(0, false); }},
        {"tick", [](Catalogue& c) { c.SetChecked(0, true); }},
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

// While a scan builds the next catalogue, others read the last complete one, with its row
// numbers; ticks reach both; the new one takes over in one step.
TEST_F(CatalogueTest, AScanBuildsBesideThePublishedCatalogue) {
    // The first scan has nothing complete to keep: others see its rows as they come.
    cat.BeginScan();
    Add("b.zip", true, "B");
    EXPECT_EQ(cat.CheckedRows().size(), 1u);
    Add("a.zip", true, "A");
    cat.SortByTitle();
    cat.Publish();

    const auto names = [](const std::vector<Catalogue::ListedRow>& rows) {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& r : rows) {
            out.emplace_back(r.row, r.fileName);
        }
        return out;
    };
    const auto before = names(cat.CheckedRows());
    ASSERT_EQ(before, (std::vector<std::pair<int, std::string>>{{1, "a.zip"}, {2, "b.zip"}}));
    const uint64_t version = cat.Version();

    cat.BeginScan();
    EXPECT_EQ(cat.Count(), 0);
    Add("c.zip", true, "C");
    Add("b.zip", true, "B");
    EXPECT_EQ(names(cat.CheckedRows()), before);
    EXPECT_EQ(cat.Version(), version) << "rows of a scan under way moved the list's version";
    EXPECT_EQ(cat.CheckedPackageFileOf(2)->fileName, "b.zip");
    EXPECT_EQ(cat.ShownRows().size(), 2u);
    bool known = false;
    cat.IconOfFile("a.zip", known);
    EXPECT_TRUE(known);
    EXPECT_TRUE(cat.HasTickable("a.zip")); // the published catalogue's alone

    // An untick of a row the new catalogue shares reaches the published one at once.
    cat.SetChecked(1, false); // b.zip
    EXPECT_EQ(names(cat.CheckedRows()), (std::vector<std::pair<int, std::string>>{{1, "a.zip"}}));
    EXPECT_NE(cat.Version(), version);
    EXPECT_FALSE(cat.CheckedPackageFileOf(2).has_value());
    // One that only the published catalogue has, through Follow.
    cat.Follow([](const std::string& name) { return name != "a.zip"; });
    EXPECT_EQ(names(cat.CheckedRows()), (std::vector<std::pair<int, std::string>>{{2, "b.zip"}}));
    EXPECT_TRUE(cat.At(0).checked); // c.zip
    EXPECT_TRUE(cat.At(1).checked); // b.zip again

    const uint64_t held = cat.Version();
    cat.Publish();
    EXPECT_NE(cat.Version(), held);
    EXPECT_EQ(names(cat.CheckedRows()),
              (std::vector<std::pair<int, std::string>>{{1, "c.zip"}, {2, "b.zip"}}));
    cat.IconOfFile("a.zip", known);
    EXPECT_FALSE(known);
    EXPECT_FALSE(cat.HasTickable("a.zip"));
}

// A row whose path cannot be kept is never ticked, and a lookup by path finds the other package.
TEST_F(CatalogueTest, ARowWithAProblemIsNeverTickedAndStandsForNoOne) {
    cat.AddRow("sub\\b.zip", "sub\\b.zip", true, "a backslash in its name");
    cat.AddRow("sub\\b.zip", "sub/b.zip", false);
    EXPECT_FALSE(cat.At(0).checked);
    EXPECT_EQ(cat.SetAllChecked(true), 1);
    EXPECT_FALSE(cat.At(0).checked);
    cat.SetChecked(0, true);
    EXPECT_FALSE(cat.At(0).checked);
    const auto rows = cat.CheckedRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].nativePath, std::filesystem::path("sub/b.zip"));
    std::string problem;
    EXPECT_EQ(cat.Tickable("sub\\b.zip", &problem), std::optional<bool>(true));
    EXPECT_EQ(cat.TickableNames(), std::vector<std::string>{"sub\\b.zip"});
    EXPECT_TRUE(cat.HasTickable("sub\\b.zip"));
    EXPECT_FALSE(cat.HasTickable("SUB\\b.zip")); // exactly, unlike the selection's matching

    Catalogue only;
    only.AddRow("x\\y.zip", "x\\y.zip", false, "a backslash in its name");
    EXPECT_EQ(only.Tickable("x\\y.zip", &problem), std::optional<bool>(false));
    EXPECT_EQ(problem, "a backslash in its name");
    EXPECT_EQ(only.Tickable("nothing.zip", &problem), std::nullopt);
    EXPECT_FALSE(only.HasTickable("x\\y.zip"));
    EXPECT_FALSE(only.HasTickable("nothing.zip"));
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
                    const auto f = cat.CheckedPackageFileOf(1);
                    if (f) {
                        ASSERT_FALSE(f->fileName.empty());
                    }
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
