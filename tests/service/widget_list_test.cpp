/*
 * Checks the XML list that BuildWidgetList makes from a catalogue's checked rows and the package
 * files in a folder, and tests SafeName and JoinPackagePath on their own. The fixture pairs a
 * temporary folder with a Catalogue: Add puts a package file on disk and its row in the catalogue,
 * and Build renders the two together. Two tests compare against literal text, while the others
 * compose what they expect with ListEntry and ListDocument. Rows accumulate within a test, so the
 * order in which they are added fixes the numbers in the expected download addresses.
 */
#include "support.h"
#include "widget_list.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace tovimo;
using namespace tovimo::test;

namespace {

TEST(SafeName, ReplacesEveryOtherByteAndKeepsTheLength) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Weather Now", "Weather_Now"},
        {"news-2", "news_2"},
        {"Caf\xc3\xa9", "Caf__"}, // two UTF-8 bytes, two underscores
        {"\xe2\x82\xac", "___"},  // three bytes
        {"  !!", "____"},         // only spaces and punctuation
        {"AZaz09_", "AZaz09_"},
        {"a.b/c\\d:e", "a_b_c_d_e"},
        {"", ""},
        {"@[`{", "____"}, // the neighbours of the letter ranges
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SafeName(c.in), c.out) << c.in;
    }
    // The explicit length 3 carries the zero byte into the string; built from the bare literal, it
    // would end after "a".
    EXPECT_EQ(SafeName(std::string("a\0b", 3)), "a_b");
}

// GoogleTest constructs a new fixture for each test, so row numbers start again at 1 every time.
class WidgetListTest : public ::testing::Test {
protected:
    int Add(const std::string& fileName, bool checked, std::optional<uint64_t> size,
            const std::string& title = {}) {
        // This asks whether a size was given, not whether it is nonzero: 0 writes an empty file,
        // listed as size 0, while nullopt writes nothing and the row is listed as -1.
        if (size) {
            WriteFile(temp.Path() / NativeOf(fileName), std::string(*size, 'z'));
        }
        const int row = cat.AddRow(fileName, NativeOf(fileName), checked);
        // Neither "9.9" nor "a description" may show up in the list: the byte-for-byte example
        // expects an empty description element even though the row has this text.
        cat.StoreRead(row, title, "9.9", "a description", {});
        return row + 1; // as the wire numbers it
    }
    std::string Build(std::string_view host = "192.0.2.10") {
        return BuildWidgetList(cat, temp.Path(), host);
    }
    TempDir temp;
    Catalogue cat;
};

TEST_F(WidgetListTest, EmptyOrNothingCheckedIsHeadAndTail) {
    const std::string empty = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rsp stat=\"ok\">\n"
                              "<list>\n</list>\n</rsp>\n";
    // Guards the literal itself, so that an accidental edit to the expected text stops the test
    // before it is compared with the output.
    ASSERT_EQ(empty.size(), 77u);
    EXPECT_EQ(Build(), empty);
    Add("a.zip", false, 10);
    Add("b.zip", false, 10);
    EXPECT_EQ(Build(), empty);
}

TEST_F(WidgetListTest, TheOneRowExampleByteForByte) {
    // An unchecked row placed first shows that numbering counts it too: the only entry listed
    // below has 2 in its address, not 1.
    Add("other.zip", false, 5, "Other");
    Add("news\\weather-now.zip", true, 48213, "Weather Now");
    const std::string expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<rsp stat=\"ok\">\n"
                                 "<list>\n"
                                 "\t<widget id=\"weather_now\">\n"
                                 "\t\t<title>Weather_Now</title>\n"
                                 "\t\t<compression size=\"48213\" type=\"zip\"/>\n"
                                 "\t\t<description></description>\n"
                                 "\t\t<download>http://192.0.2.10/widgets/2/weather_now.zip"
                                 "</download>\n"
                                 "\t</widget>\n"
                                 "</list>\n"
                                 "</rsp>\n";
    ASSERT_EQ(expected.size(), 282u);
    EXPECT_EQ(Build(), expected);
}

TEST_F(WidgetListTest, EntriesFollowTheirRules) {
    // The id is the file name after the last backslash or colon, without its last extension, then
    // cleaned byte by byte: "games\Chess.Pro.zip" gives "Chess.Pro", then "Chess_Pro". A title is
    // cleaned the same way, and an empty one falls back on the name.
    const struct {
        const char* fileName;
        std::optional<uint64_t> size; // nullopt: no file
        const char* title;
        const char* id;
        const char* titleText;
        const char* sizeText;
    } cases[] = {
        {"Clock.ZIP", 7, "", "Clock", "Clock", "7"}, // untitled: the name
        {"games\\Chess.Pro.zip", 3, "Chess Pro", "Chess_Pro", "Chess_Pro", "3"}, // last dot only
        {"Caf\xc3\xa9.zip", 1, "", "Caf__", "Caf__", "1"},
        {"x\\y.zip", 2, "Caf\xc3\xa9", "y", "Caf__", "2"},
        {"punct.zip", 4, " ;-) ", "punct", "_____", "4"},
        {"gone.zip", std::nullopt, "Gone", "gone", "Gone", "-1"}, // vanished: -1
        {".zip", 0, "", "", "", "0"},                             // empty name
        {"dir:odd/name.zip", std::nullopt, "", "odd_name", "odd_name",
         "-1"}, // ':' separates, '/' not
    };
    std::string entries;
    for (const auto& c : cases) {
        const int row = Add(c.fileName, true, c.size, c.title);
        entries += ListEntry(c.id, c.titleText, c.sizeText, "192.0.2.10", row);
    }
    EXPECT_EQ(Build(), ListDocument(entries));
}

TEST_F(WidgetListTest, OnlyCheckedRowsInRowOrderKeepingTheirNumbers) {
    Add("a\\same.zip", true, 1, "Same");
    Add("skipped.zip", false, 1, "Skipped");
    Add("b\\same.zip", true, 22, "Same");
    // Equal ids are neither merged nor renamed; the row numbers 1 and 3 keep the addresses apart,
    // and sizes 1 and 22 show that each entry measures its own file.
    EXPECT_EQ(Build("10.0.0.1"), ListDocument(ListEntry("same", "Same", "1", "10.0.0.1", 1) +
                                              ListEntry("same", "Same", "22", "10.0.0.1", 3)));
}

TEST_F(WidgetListTest, IPv6HostIsBracketedInTheAddress) {
    Add("w.zip", true, 1, "W");
    // Without brackets, the colons of an IPv6 host could not be told from the one that introduces
    // a port.
    EXPECT_EQ(Build("fe80::1"), ListDocument(ListEntry("w", "W", "1", "[fe80::1]", 1)));
}

// Served on another port than 80, a download address must name it, or no client gets there.
TEST_F(WidgetListTest, APortOtherThan80FollowsTheHost) {
    Add("w.zip", true, 1, "W");
    const auto rows = cat.CheckedRows();
    EXPECT_EQ(BuildWidgetList(rows, temp.Path(), "10.0.0.1", 8081),
              ListDocument(ListEntry("w", "W", "1", "10.0.0.1:8081", 1)));
    EXPECT_EQ(BuildWidgetList(rows, temp.Path(), "::1", 8081),
              ListDocument(ListEntry("w", "W", "1", "[::1]:8081", 1)));
    // 80 is the default port of http, so naming it must give the same bytes as the call that
    // passes no port.
    EXPECT_EQ(BuildWidgetList(rows, temp.Path(), "10.0.0.1", 80), Build("10.0.0.1"));
}

TEST_F(WidgetListTest, FourGiBFileSizeIsPrintedInFull) {
    // 4294967296 + 5 = 4294967301, which would wrap to 5 in 32 bits. The file is made here because
    // Add would build its whole content in memory first.
    WriteSparseFile(temp.Path() / "big.zip", (uint64_t{4} << 30) + 5);
    Add("big.zip", true, std::nullopt, "Big");
    EXPECT_EQ(Build(), ListDocument(ListEntry("big", "Big", "4294967301", "192.0.2.10", 1)));
}

TEST_F(WidgetListTest, AFolderInPlaceOfThePackageHasNoSize) {
    std::filesystem::create_directories(temp.Path() / "folder.zip");
    // Passing nullopt keeps Add from writing a file where the folder already stands.
    Add("folder.zip", true, std::nullopt, "Folder");
    EXPECT_EQ(Build(), ListDocument(ListEntry("folder", "Folder", "-1", "192.0.2.10", 1)));
}

TEST_F(WidgetListTest, SizesAreThoseOfTheFilesTheFullPathsName) {
    namespace fs = std::filesystem;
    WriteFile(temp.Path() / "real.zip", "12345");
    fs::create_directories(temp.Path() / "dir.zip");
    // Every row has the wire name "x.zip", so only the native path can account for the different
    // sizes. "/real.zip" must still land inside the folder, whereas the filesystem path operator
    // would let an absolute right side replace the left.
    const struct {
        const char* nativePath;
        const char* size;
        void (*make)(const fs::path& dir);
    } cases[] = {
        {"link.zip", "5",
         [](const fs::path& d) { fs::create_symlink("real.zip", d / "link.zip"); }},
        {"sub/up.zip", "5",
         [](const fs::path& d) {
             fs::create_directories(d / "sub");
             // A relative link target is resolved from the folder that holds the link, so from
             // "sub" this reaches real.zip and its 5 bytes.
             fs::create_symlink("../real.zip", d / "sub" / "up.zip");
         }},
        {"dangling.zip", "-1",
         [](const fs::path& d) { fs::create_symlink("nowhere.zip", d / "dangling.zip"); }},
        {"to-dir.zip", "-1",
         [](const fs::path& d) { fs::create_directory_symlink("dir.zip", d / "to-dir.zip"); }},
        {"real.zip/inner.zip", "-1", nullptr}, // through a regular file
        {"/real.zip", "5", nullptr},           // joined to the folder, one more separator
        {"", "-1", nullptr},                   // the folder itself
    };
    std::string entries;
    for (const auto& c : cases) {
        if (c.make) {
            c.make(temp.Path());
        }
        // Bypasses Add because the wire name and native path must differ here. No title is stored,
        // so the entry shows "x" from the name.
        const int row = cat.AddRow("x.zip", c.nativePath, true) + 1; // as the wire numbers it
        entries += ListEntry("x", "x", c.size, "192.0.2.10", row);
    }
    EXPECT_EQ(Build(), ListDocument(entries));
}

TEST(WidgetList, AWidgetsFolderReplacedOrReachedThroughALinkIsMeasuredAnew) {
    namespace fs = std::filesystem;
    TempDir temp;
    Catalogue cat;
    cat.AddRow("a.zip", "a.zip", true);
    const fs::path widgets = temp.Path() / "widgets";
    const auto listed = [](const char* size) {
        return ListDocument(ListEntry("a", "a", size, "192.0.2.10", 1));
    };
    WriteFile(widgets / "a.zip", "abc");
    EXPECT_EQ(BuildWidgetList(cat, widgets, "192.0.2.10"), listed("3"));
    // The path is now vacant though the old folder lives on under another name, so a size or an
    // open folder kept from the first call would still yield 3 instead of -1.
    fs::rename(widgets, temp.Path() / "old");
    EXPECT_EQ(BuildWidgetList(cat, widgets, "192.0.2.10"), listed("-1"));
    WriteFile(widgets / "a.zip", "abcdefg");
    EXPECT_EQ(BuildWidgetList(cat, widgets, "192.0.2.10"), listed("7"));
    fs::remove_all(widgets);
    // The target "old" is relative to the link's parent, so the unchanged path now leads to the
    // first folder and its 3-byte file.
    fs::create_directory_symlink("old", widgets);
    EXPECT_EQ(BuildWidgetList(cat, widgets, "192.0.2.10"), listed("3"));
}

TEST_F(WidgetListTest, WithNoDescriptorLeftForTheFolderSizesStillFollowTheFullPaths) {
    Add("a.zip", true, 3, "A");
    Add("sub\\b.zip", true, 11, "B");
    Add("gone.zip", true, std::nullopt, "Gone");
    const std::string expected = ListDocument(ListEntry("a", "A", "3", "192.0.2.10", 1) +
                                              ListEntry("b", "B", "11", "192.0.2.10", 2) +
                                              ListEntry("gone", "Gone", "-1", "192.0.2.10", 3));
    // Establishes the expected text under normal conditions first, so a mismatch in the child can
    // be put down to the full descriptor table.
    ASSERT_EQ(Build(), expected);
    // In a child whose descriptor table is full, the folder cannot be opened. The child starts
    // afresh, as a copy of a process with threads (a sanitizer's, say) is not safe to run on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs this test again from its start in the child, which therefore has
    // its own folder and rows. The descriptors are released before remove_all, which needs some to
    // walk the folder, and the removal is explicit because _Exit runs no destructors. Exit code 0
    // requires both that the table was full and that the list was unchanged.
    EXPECT_EXIT(
        {
            const int first = ::open("/dev/null", O_RDONLY);
            int last = first;
            for (int fd = first; fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
                // Remembers the last successful open, since fd itself is -1 once the loop ends.
                last = fd;
            }
            const bool full = first >= 0 && errno == EMFILE;
            const bool same = Build() == expected;
            for (int fd = first; fd >= 0 && fd <= last; ++fd) {
                ::close(fd);
            }
            std::error_code ec;
            std::filesystem::remove_all(temp.Path(), ec); // the child's own folder
            std::_Exit(full && same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(JoinPackagePath, AddsOneSeparatorBetweenFolderAndRow) {
    // Starts with stale text, and is reused below, to show that each call replaces the content
    // rather than appending to it.
    std::string out = "left over";
    JoinPackagePath(out, "/w/widgets/", "a/b.zip");
    EXPECT_EQ(out, "/w/widgets/a/b.zip");
    JoinPackagePath(out, "/w/widgets", "b.zip");
    EXPECT_EQ(out, "/w/widgets/b.zip");
    // An empty row path yields the folder itself, the case the list reports as size -1.
    JoinPackagePath(out, "/w/widgets/", "");
    EXPECT_EQ(out, "/w/widgets/");
}

} // namespace
