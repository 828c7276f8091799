/*
 * Runs FindFiles on real folder trees and checks what it lists. A result carries a text, which
 * starts with the given prefix and has backslashes between the folders below it, and a native path
 * that opens the file on disk. The tests cut off the prefix and mostly sort the rest, because the
 * order in which a directory yields its entries is not fixed. The returned bool tells whether the
 * search was complete.
 */
#include "find_files.h"
#include "temp_dir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tovimo;

namespace {

// The cut is the length of the prefix handed to FindFiles: with "/tmp/x/" it is 7, which leaves
// "games\chess.zip". A text shorter than the cut makes substr throw.
std::vector<std::string> Relative(const std::vector<FoundFile>& list, size_t cut) {
    std::vector<std::string> out;
    for (const auto& f : list) {
        out.push_back(f.text.substr(cut));
    }
    return out;
}

// The closing slash counts towards the cut, so what remains begins with the first name below the
// folder.
std::string DirText(const TempDir& d) {
    return d.path().string() + "/";
}

TEST(FindFiles, MatchesExtensionWithoutCaseAndKeepsHiddenFiles) {
    TempDir d;
    // "zip" has no dot, "archive.zi" is too short and "notes.zip.bak" has the extension in the
    // middle. ".zip" alone does count, although std::filesystem's extension() is empty for such a
    // name.
    for (const char* name : {"PHOTO.ZIP", ".zip", ".hidden.zip", "notes.zip.bak", "zip",
                             "archive.zi", "a.Zip", "plain.txt"}) {
        d.Write(name);
    }
    std::vector<FoundFile> list;
    FindFiles(DirText(d), d.path(), ".zip", list);
    auto rel = Relative(list, DirText(d).size());
    std::sort(rel.begin(), rel.end());
    // Sorting is by byte: '.' comes before capitals, and capitals before small letters.
    EXPECT_EQ(rel, (std::vector<std::string>{".hidden.zip", ".zip", "PHOTO.ZIP", "a.Zip"}));
    for (const auto& f : list) {
        EXPECT_TRUE(std::filesystem::is_regular_file(f.native)) << f.native;
    }
}

TEST(FindFiles, SubFolderFilesStandWhereTheFolderIsMet) {
    TempDir d;
    d.Write("clock.zip");
    d.Write("games/chess.zip");
    d.Write("games/old/go.ZIP");
    d.Write("folder.zip/inner.zip"); // a folder named like a package is searched, never listed
    std::vector<FoundFile> list;
    FindFiles(DirText(d), d.path(), ".zip", list);
    // Left unsorted, because the places in the list matter below.
    const auto rel = Relative(list, DirText(d).size());
    ASSERT_EQ(rel.size(), 4u);
    for (const char* expected :
         {"clock.zip", "games\\chess.zip", "games\\old\\go.ZIP", "folder.zip\\inner.zip"}) {
        EXPECT_NE(std::find(rel.begin(), rel.end(), expected), rel.end()) << expected;
    }
    // All of a folder's files are contiguous: nothing of another entry stands between them.
    const auto chess = std::find(rel.begin(), rel.end(), "games\\chess.zip") - rel.begin();
    const auto go = std::find(rel.begin(), rel.end(), "games\\old\\go.ZIP") - rel.begin();
    // Either file may come first, since the directory order is open. Places 2 and 1 pass as well
    // as 1 and 2.
    EXPECT_EQ(std::abs(chess - go), 1);
    // The native path names the same file on disk.
    for (const auto& f : list) {
        EXPECT_TRUE(std::filesystem::is_regular_file(f.native)) << f.native;
    }
}

std::vector<std::string> SortedRelative(const TempDir& d, const std::vector<FoundFile>& list) {
    auto rel = Relative(list, DirText(d).size());
    std::sort(rel.begin(), rel.end());
    return rel;
}

// The target is a full path, so a link works at any depth. An empty `to` means the searched folder
// itself. The folder that holds `at` must already exist, or the call throws.
void Link(const TempDir& d, const std::string& to, const std::string& at) {
    std::filesystem::create_directory_symlink(d.path() / to, d.path() / at);
}

TEST(FindFiles, EveryPathToAFolderIsSearchedButCyclesEnd) {
    TempDir d;
    d.Write("real/a.zip");
    Link(d, "real", "link1");
    Link(d, "real", "link2");
    Link(d, "", "real/up");       // back to the searched folder: an ancestor on every path
    Link(d, "real", "real/self"); // the folder itself
    std::vector<FoundFile> list;
    // Leaving out a folder that is its own ancestor still counts as a complete search. Below
    // link1, "up" and "self" both lead back to folders already on the path, so a.zip appears once
    // for each of real, link1 and link2.
    EXPECT_TRUE(FindFiles(DirText(d), d.path(), ".zip", list));
    EXPECT_EQ(SortedRelative(d, list),
              (std::vector<std::string>{"link1\\a.zip", "link2\\a.zip", "real\\a.zip"}));
    for (const auto& f : list) {
        EXPECT_TRUE(std::filesystem::is_regular_file(f.native)) << f.native;
    }
}

TEST(FindFiles, SpecialFilesAndDanglingLinksAreNotPackages) {
    TempDir d;
    d.Write("pkg.zip");
    std::filesystem::create_symlink(d.path() / "missing.zip", d.path() / "dangling.zip");
    // The name matches, but reading a fifo could block until something writes to it.
    ASSERT_EQ(::mkfifo((d.path() / "fifo.zip").c_str(), 0600), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (d.path() / "sock.zip").string();
    // The strict comparison leaves room for the closing zero, which the zeroed addr already holds.
    ASSERT_LT(sock.size(), sizeof(addr.sun_path));
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    // The bind is what creates sock.zip on disk.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::vector<FoundFile> list;
    FindFiles(DirText(d), d.path(), ".zip", list);
    ::close(s);
    EXPECT_EQ(SortedRelative(d, list), std::vector<std::string>{"pkg.zip"});
}

TEST(FindFiles, LimitsStopDescendingAndKeepWhatWasFound) {
    TempDir d;
    d.Write("top.zip");
    d.Write("real/a.zip");
    d.Write("real/deep/b.zip");
    Link(d, "real", "link");
    using V = std::vector<std::string>;
    // Depth counts folders below the starting one: 0 lists only top.zip, and 1 also enters real
    // and link but not their "deep". The result is then false, because folders were left out.
    const struct {
        FindLimits limits;
        V found;
        bool complete;
    } cases[] = {
        {{},
         V{"link\\a.zip", "link\\deep\\b.zip", "real\\a.zip", "real\\deep\\b.zip", "top.zip"},
         true},
        {{.maxDepth = 1}, V{"link\\a.zip", "real\\a.zip", "top.zip"}, false},
        {{.maxDepth = 0}, V{"top.zip"}, false},
    };
    for (const auto& c : cases) {
        std::vector<FoundFile> list;
        EXPECT_EQ(FindFiles(DirText(d), d.path(), ".zip", list, c.limits), c.complete);
        EXPECT_EQ(SortedRelative(d, list), c.found) << c.limits.maxDepth;
    }
    // Past the entry bound a folder is listed under the first path that reaches it only.
    std::vector<FoundFile> list;
    // Only one of real and link gets its files listed, so three results remain instead of five.
    EXPECT_FALSE(FindFiles(DirText(d), d.path(), ".zip", list, {.relistEntries = 0}));
    const auto rel = SortedRelative(d, list);
    ASSERT_EQ(rel.size(), 3u);
    // Which path came first depends on the directory order, so it is read from the result.
    // "top.zip" sorts after both names, so rel[0] is always the a.zip.
    const std::string under = rel[0].substr(0, rel[0].find('\\') + 1); // "link\\" or "real\\"
    EXPECT_EQ(rel, (V{under + "a.zip", under + "deep\\b.zip", "top.zip"}));
}

TEST(FindFiles, LinkFarmEndsAtTheEntryBound) {
    // Each level holds four links to the next: 4^12 paths lead to the last one.
    TempDir d;
    // The folders f0 to f12 also stand side by side in the searched folder, so the search starts
    // down the links from each one. Unbounded, leaf.zip would be listed 1 + 4 + ... + 4^12 =
    // 22,369,621 times.
    constexpr int kLevels = 12;
    for (int i = 0; i <= kLevels; ++i) {
        std::filesystem::create_directories(d.path() / ("f" + std::to_string(i)));
    }
    d.Write("f" + std::to_string(kLevels) + "/leaf.zip");
    for (int i = 0; i < kLevels; ++i) {
        for (int k = 0; k < 4; ++k) {
            Link(d, "f" + std::to_string(i + 1),
                 "f" + std::to_string(i) + "/l" + std::to_string(k));
        }
    }
    d.Write("zz/plain.zip");
    const FindLimits limits{.relistEntries = 2000};
    std::vector<FoundFile> list;
    EXPECT_FALSE(FindFiles(DirText(d), d.path(), ".zip", list, limits));
    EXPECT_LE(list.size(), limits.relistEntries);
    const auto rel = Relative(list, DirText(d).size());
    // Every folder is listed at least once, wherever the bound struck.
    EXPECT_EQ(std::count(rel.begin(), rel.end(), "zz\\plain.zip"), 1);
    const auto leaves = std::count_if(rel.begin(), rel.end(),
                                      [](const std::string& r) { return r.ends_with("leaf.zip"); });
    // The one result that is not a leaf is zz\plain.zip.
    EXPECT_EQ(leaves + 1, static_cast<long>(rel.size()));
    EXPECT_GT(leaves, 100); // under many of its paths, until the bound
}

TEST(FindFiles, MissingOrUnlistableFolderAddsNothing) {
    TempDir d;
    const auto file = d.Write("file");
    std::vector<FoundFile> list;
    FindFiles(DirText(d) + "nope/", d.path() / "nope", ".zip", list);
    // The path exists but cannot be listed as a folder, a different failure from the missing one
    // above.
    FindFiles(file.string() + "/", file, ".zip", list); // a path through a regular file
    EXPECT_TRUE(list.empty());
}

TEST(FindFiles, BackslashInALinuxFileNameStillFindsTheFile) {
    TempDir d;
    d.Write("odd\\name.zip");
    std::vector<FoundFile> list;
    FindFiles(DirText(d), d.path(), ".zip", list);
    ASSERT_EQ(list.size(), 1u);
    // The text reads just like a file name.zip in a folder odd, so it cannot tell the two apart.
    // Only the native path leads to the real file.
    EXPECT_EQ(list[0].text.substr(DirText(d).size()), "odd\\name.zip");
    EXPECT_TRUE(std::filesystem::is_regular_file(list[0].native));
}

} // namespace
