/*
 * Checks the way a package takes into and out of the widgets folder, using real files in a
 * temporary folder. A relative path is parsed into a PackagePath, the folder for it is prepared,
 * the bytes are staged under a hidden name, and the finished stage is placed at its target. The
 * tests use StagedPackage in the order Write, Finish, Place, and rely on its destructor to clear
 * away a stage that was not placed. UploadsUnderWay, which admits one upload per path, and
 * MoveToRemoved, which takes a package out again, are tested by themselves.
 */
#include "package_files.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovimo {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted before a caller compares them.
// Hidden files and subfolders are listed too, which is how a leftover stage would show.
std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PackagePathTest, GoodPathsBecomeCatalogueNames) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"a.zip", "a.zip"},
        {"games/chess.ZIP", "games\\chess.ZIP"},
        {"x/y/z w.Zip", "x\\y\\z w.Zip"},
        {"\xc3\xa9t\xc3\xa9/.hidden.zip", "\xc3\xa9t\xc3\xa9\\.hidden.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const PackagePath p = ParsePackagePath(c.path);
        // The catalogue name joins its parts with backslashes while relative keeps the slashes;
        // letter case and UTF-8 bytes pass through unchanged.
        EXPECT_EQ(p.catalogueName, c.name);
        EXPECT_EQ(p.relative, fs::path(c.path));
    }
}

TEST(PackagePathTest, BadPathsSayWhy) {
    const struct {
        // A std::string, because the case with an embedded NUL must keep its full 7 bytes; a C
        // string would end after "a".
        std::string path;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {"/etc/a.zip", "relative"},
        {"../a.zip", "\"..\""},
        {"sub/../../a.zip", "\"..\""},
        {"./a.zip", "\".\""},
        {"sub//a.zip", "empty component"},
        {"sub/", "empty component"},
        {"sub\\a.zip", "backslash"},
        {"a\r\nb.zip", "control"},
        {std::string("a\0b.zip", 7), "control"},
        {"a.txt", ".zip"},
        {".zip", ".zip"},
        {"a.zip/", "empty component"},
        {std::string(300, 'a') + ".zip", "longer than 255"},
        {std::string(2000, 'a'), "longer than 1024"},
    };
    // Some paths break several rules, and the table fixes which one is told: 2000 letters also
    // lack ".zip" and exceed 255, yet the message must name 1024. The name of 304 bytes stays
    // below 1024, so it reports 255.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            ParsePackagePath(c.path);
            // Reached when nothing was thrown. ADD_FAILURE does not leave the test, so the
            // remaining cases still run.
            ADD_FAILURE() << "taken";
        } catch (const BadPackagePath& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

TEST(PackagePathTest, FoldersAreMadeInsideTheWidgetsFolderOnly) {
    TempDir temp;
    const fs::path widgets = temp.path() / "widgets";
    fs::create_directories(widgets / "inner");
    fs::create_directories(temp.path() / "outside");
    // Two links to tell apart: "out" leads outside the widgets folder and must be refused, "alias"
    // stays inside it and must work.
    fs::create_symlink(temp.path() / "outside", widgets / "out");
    fs::create_symlink(widgets / "inner", widgets / "alias");
    TempDir::WriteAt(widgets / "file");
    fs::create_directories(widgets / "dir.zip");

    EXPECT_EQ(PrepareFolderFor(widgets, ParsePackagePath("new/deeper/a.zip")),
              widgets / "new" / "deeper");
    EXPECT_TRUE(fs::is_directory(widgets / "new" / "deeper"));
    // The folder comes back as it was spelled, with the link "alias" not resolved to "inner".
    EXPECT_EQ(PrepareFolderFor(widgets, ParsePackagePath("alias/a.zip")), widgets / "alias");
    EXPECT_EQ(PrepareFolderFor(widgets, ParsePackagePath("a.zip")), widgets);

    // The first two go through the link to the outside, the third needs a folder where a plain
    // file is, and the last names a package where a folder already stands.
    for (const char* bad : {"out/a.zip", "out/sub/a.zip", "file/a.zip", "dir.zip"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(PrepareFolderFor(widgets, ParsePackagePath(bad)), BadPackagePath);
    }
    // For "out/sub/a.zip" the refusal has to come before any folder is made, or "sub" would appear
    // on the far side of the link.
    EXPECT_FALSE(fs::exists(temp.path() / "outside" / "sub")) << "made a folder outside";
}

TEST(StagedPackageTest, StagesUnderAHiddenNameAndPlacesInOneStep) {
    TempDir temp;
    const fs::path target = temp.path() / "a.zip";
    {
        StagedPackage staged(temp.path(), 10);
        staged.Write("12345");
        staged.Write("678");
        const std::string name = staged.File().filename().string();
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(name.rfind(".upload-", 0), 0u) << name;
        EXPECT_NE(name.substr(name.size() - 4), ".zip");
        // The limit is 10 bytes: 5 + 3 = 8 are in, and 3 more would make 11. The refused piece
        // must leave the 8 bytes as they were, as the read below shows.
        EXPECT_THROW(staged.Write("abc"), UploadTooLarge);
        staged.Finish();
        EXPECT_EQ(ReadAll(staged.File()), "12345678");
        staged.Place(target, false);
    }
    EXPECT_EQ(ReadAll(target), "12345678");
    EXPECT_EQ(Names(temp.path()), std::vector<std::string>{"a.zip"});

    {
        StagedPackage second(temp.path(), 10);
        second.Write("new");
        second.Finish();
        // A refused Place must leave the stage usable, since the same object is placed with
        // overwriting allowed two lines on.
        EXPECT_THROW(second.Place(target, false), PackageInTheWay);
        EXPECT_EQ(ReadAll(target), "12345678") << "the package in place was touched";
        second.Place(target, true);
    }
    EXPECT_EQ(ReadAll(target), "new");

    {
        StagedPackage abandoned(temp.path(), 10);
        abandoned.Write("half");
    }
    EXPECT_EQ(Names(temp.path()), std::vector<std::string>{"a.zip"}) << "a stage was left";
}

// A full disk: a tiny tmpfs, mounted in a user and mount namespace of a child of one thread.
TEST(StagedPackageTest, AFullDiskIsToldAsSuchAndLeavesNothing) {
    TempDir temp;
    const pid_t child = ::fork();
    if (child == 0) {
        // Read before unshare: in a new user namespace without mappings these calls would return
        // the overflow id, not the caller's own.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            ::_exit(77);
        }
        const auto writeProc = [](const char* file, const std::string& text) {
            const int fd = ::open(file, O_WRONLY);
            const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) ==
                                           static_cast<ssize_t>(text.size());
            if (fd >= 0) {
                ::close(fd);
            }
            return ok;
        };
        // The order matters: without privileges the kernel accepts gid_map only after setgroups
        // has been denied. The maps make the caller root inside the namespace.
        if (!writeProc("/proc/self/setgroups", "deny") ||
            !writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
            ::mount("none", temp.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
            ::_exit(77);
        }
        // Stays 1 if the write below throws nothing.
        int status = 1;
        try {
            // The limit of 16 MiB is far above the 1 MiB written, so it is the 64 KiB file system
            // that runs out and not the upload limit.
            StagedPackage staged(temp.path(), 1u << 24);
            staged.Write(std::string(1 << 20, 'x'));
        } catch (const NoSpaceForUpload&) {
            // The stage was destroyed while the exception left the try block, so the folder should
            // be empty by now.
            status = fs::is_empty(temp.path()) ? 0 : 2;
        } catch (const Error& e) {
            std::fprintf(stderr, "%s: %s\n", e.what(), e.Reason().c_str());
            status = 3;
        } catch (...) {
            status = 3;
        }
        ::umount(temp.path().c_str());
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child exits with 77 when the namespace or the mount could not be set up, which says
    // nothing about StagedPackage.
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no user and mount namespace to be had here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure, 2: a file was left, 3: another failure";
}

TEST(UploadsUnderWayTest, OneUploadPerPathAtATime) {
    UploadsUnderWay uploads;
    {
        // Kept in a variable so that it lives through the checks below; an unnamed result would be
        // destroyed at the end of its own statement.
        auto first = uploads.Take("games\\Chess.zip");
        ASSERT_TRUE(first);
        EXPECT_FALSE(uploads.Take("games\\Chess.zip"));
        EXPECT_TRUE(uploads.Take("games\\other.zip"));
    }
    EXPECT_TRUE(uploads.Take("games\\chess.zip")) << "a finished upload frees its path";
}

TEST(MoveToRemovedTest, KeepsTheNameBelowATimeStampAndNeverOverwrites) {
    TempDir temp;
    const fs::path widgets = temp.path() / "widgets";
    const fs::path removed = temp.path() / "removed";
    TempDir::WriteAt(widgets / "games" / "chess.zip", "one");
    // A fixed time, passed to each call, puts the moves into the same second and so forces the
    // clash of folder names.
    const auto now =
        std::chrono::system_clock::from_time_t(1'797'000'000); // 2026-12-11 14:40:00 UTC
    const PackagePath path = ParsePackagePath("games/chess.zip");

    const fs::path first = MoveToRemoved(widgets, removed, path, now);
    EXPECT_EQ(first, removed / "20261211T144000Z" / "games" / "chess.zip");
    EXPECT_EQ(ReadAll(first), "one");
    EXPECT_FALSE(fs::exists(widgets / "games" / "chess.zip"));

    TempDir::WriteAt(widgets / "games" / "chess.zip", "two");
    // Same stamp and same path as the first move, so the stamp's folder gets the suffix "-2" and
    // the first copy stays untouched.
    const fs::path second = MoveToRemoved(widgets, removed, path, now);
    EXPECT_EQ(second, removed / "20261211T144000Z-2" / "games" / "chess.zip");
    EXPECT_EQ(ReadAll(first), "one");
    EXPECT_EQ(ReadAll(second), "two");

    EXPECT_THROW(MoveToRemoved(widgets, removed, path, now), Error) << "nothing left to move";
    EXPECT_FALSE(fs::exists(removed / "20261211T144000Z-3")) << "an empty folder was left";
}

} // namespace
} // namespace tovimo
