/*
 * Runs FindFiles over real temporary folders and checks which files it lists, the text it gives
 * each and the native path kept beside it. Each test builds its tree through TempDir, passes the
 * folder both as text and as a path, and reads the list that FindFiles adds to. Relative cuts the
 * folder's text off again so that short literals can be compared. No test relies on the order in
 * which a folder's entries are met.
 */
#include "folder_scan.h"
#include "temp_dir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tovimo;

namespace {

std::vector<std::string> Relative(const std::vector<FoundFile>& list, size_t cut) {
    std::vector<std::string> out;
    for (const auto& f : list) {
        out.push_back(f.text.substr(cut));
    }
    return out;
}

// The closing slash belongs to the prefix: cutting DirText(d).size() characters then leaves
// "games\chess.zip" with no separator in front.
std::string DirText(const TempDir& d) {
    return d.path().string() + "/";
}

TEST(FindFiles, MatchesExtensionWithoutCaseAndKeepsHiddenFiles) {
    TempDir d;
    // ".zip" is a name made of the extension alone and still counts, though std::filesystem sees
    // no extension in it; "zip" lacks the dot and "notes.zip.bak" has the text in the middle.
    for (const char* name : {"PHOTO.ZIP", ".zip", ".hidden.zip", "notes.zip.bak", "zip",
                             "archive.zi", "a.Zip", "plain.txt"}) {
        d.Write(name);
    }
    std::vector<FoundFile> list;
    FindFiles(DirText(d), d.path(), ".zip", list);
    auto rel = Relative(list, DirText(d).size());
    std::sort(rel.begin(), rel.end());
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
    const auto rel = Relative(list, DirText(d).size());
    ASSERT_EQ(rel.size(), 4u);
    for (const char* expected :
         {"clock.zip", "games\\chess.zip", "games\\old\\go.ZIP", "folder.zip\\inner.zip"}) {
        EXPECT_NE(std::find(rel.begin(), rel.end(), expected), rel.end()) << expected;
    }
    // All of a folder's files are contiguous: nothing of another entry stands between them.
    const auto chess = std::find(rel.begin(), rel.end(), "games\\chess.zip") - rel.begin();
    const auto go = std::find(rel.begin(), rel.end(), "games\\old\\go.ZIP") - rel.begin();
    // The folder games yields just two packages, one of them a level deeper, so their positions
    // differ by exactly 1 whichever is met first.
    EXPECT_EQ(std::abs(chess - go), 1);
    // The native path names the same file on disk.
    for (const auto& f : list) {
        EXPECT_TRUE(std::filesystem::is_regular_file(f.native)) << f.native;
    }
}

TEST(FindFiles, LinkCyclesEndAndSpecialFilesAreNotPackages) {
    TempDir d;
    d.Write("a/pkg.zip");
    // This link leads from a back to the top, so a search that followed it blindly would go on
    // through a/loop/a/loop.
    std::filesystem::create_directory_symlink(d.path(), d.path() / "a" / "loop");
    std::filesystem::create_directory_symlink(d.path() / "a", d.path() / "alias");
    std::filesystem::create_symlink(d.path() / "missing.zip", d.path() / "dangling.zip");
    ASSERT_EQ(::mkfifo((d.path() / "fifo.zip").c_str(), 0600), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (d.path() / "sock.zip").string();
    // The path must fit the fixed array with a byte to spare; the zeroed struct then supplies the
    // terminator.
    ASSERT_LT(sock.size(), sizeof(addr.sun_path));
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::vector<FoundFile> list;
    FindFiles(DirText(d), d.path(), ".zip", list);
    ::close(s);
    // The folder "a" is entered once, whether through its name or through a link to it.
    ASSERT_EQ(list.size(), 1u);
    // Only the end is compared, since a or alias may be met first and give the text its folder
    // name.
    EXPECT_TRUE(list[0].text.ends_with("pkg.zip"));
}

TEST(FindFiles, MissingOrUnlistableFolderAddsNothing) {
    TempDir d;
    const auto file = d.Write("file");
    std::vector<FoundFile> list;
    FindFiles(DirText(d) + "nope/", d.path() / "nope", ".zip", list);
    FindFiles(file.string() + "/", file, ".zip", list); // a path through a regular file
    EXPECT_TRUE(list.empty());
}

TEST(FindFiles, BackslashInALinuxFileNameStillFindsTheFile) {
    TempDir d;
    d.Write("odd\\name.zip");
    std::vector<FoundFile> list;
    FindFiles(DirText(d), d.path(), ".zip", list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].text.substr(DirText(d).size()), "odd\\name.zip");
    // The text reads like name.zip in a folder odd; only the native path tells that the backslash
    // is part of the name.
    EXPECT_TRUE(std::filesystem::is_regular_file(list[0].native));
}

} // namespace
