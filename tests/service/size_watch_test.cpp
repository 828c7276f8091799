/*
 * Checks that the sizes in the served widget list, and the watch that lets an old answer be
 * reused, keep up with changes on disk. ListFreshness goes through a running server: it changes
 * files, asks for the list over a socket and compares the whole answer, with watching on and off.
 * SizeWatchTest calls the watch directly: Cover(rows) yields a generation, a change is made, and
 * Now() must then differ from that generation or still equal it. A generation of 0 vouches for
 * nothing. The tables of steps run in order, one step building on the folders the last one left.
 */
#include "size_watch.h"
#include "support.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace tovimo;
using namespace tovimo::test;
namespace fs = std::filesystem;

namespace {

// Every change a listed size can see, made before a request arrives, shows in its answer: with
// the kernel's notices (where the last document may be answered again) and without them.
class ListFreshness : public ::testing::TestWithParam<bool> {
protected:
    // Static, because it supplies the constructor argument of fx while the fixture object is still
    // being built.
    static ServerOptions Watched(bool watch) {
        ServerOptions options = ServerFixture::Options();
        options.watchSizes = watch;
        return options;
    }
    // Returns status line, headers and body together, so a test compares the complete answer byte
    // for byte. The port is asked of the server, as the options name no fixed one.
    std::string List() {
        return Exchange("127.0.0.1", fx.server->Port(), "GET /widgetlist.xml HTTP/1.1\r\n\r\n");
    }
    // Sizes are text, with "-1" for a package whose file is missing. Rows 1 and 3 are fixed here,
    // so a test has to add a.zip first, the unlisted package second and b.zip third.
    static std::string Listed(const std::string& a, const std::string& b) {
        return Answer(200, "application/xml",
                      ListDocument(ListEntry("a", "A", a, "127.0.0.1", 1) +
                                   ListEntry("b", "B", b, "127.0.0.1", 3)));
    }
    // Changes the size in place, keeping the inode, and fails if the file does not exist. The
    // ASSERT leaves only this helper; the test itself carries on with its next statement.
    void Resize(const fs::path& file, off_t size) {
        ASSERT_EQ(::truncate(file.c_str(), size), 0) << file;
    }

    // The server is built here but does not run until the test calls fx.Start(), which leaves room
    // to add packages first.
    ServerFixture fx{Watched(GetParam())};
    TempDir outside;
};

TEST_P(ListFreshness, EveryChangeBeforeArrivalShows) {
    fx.AddPackage("a.zip", true, "abc", "A");
    fx.AddPackage("c.zip", false, "unlisted", "C");
    fx.AddPackage("sub\\deep\\b.zip", true, std::nullopt, "B"); // its folders do not exist yet
    fx.Start();
    const fs::path a = fx.File("a.zip");
    const fs::path b = fx.File("sub\\deep\\b.zip");
    // The steps are cumulative: `a` and `b` are the sizes expected once this step has run on top
    // of those before it. So a.zip goes from 3 to 10 to 2 bytes in place, then to 7 by a rename
    // over it. A step put in the middle must leave the files as the next one expects them.
    const struct {
        const char* change;
        std::function<void()> make;
        const char* a;
        const char* b;
    } steps[] = {
        {"none", [] {}, "3", "-1"},
        {"grow in place", [&] { Resize(a, 10); }, "10", "-1"},
        {"shrink in place", [&] { Resize(a, 2); }, "2", "-1"},
        {"replace by rename",
         [&] {
             // The new content arrives as another inode under the same name, so the thing to
             // notice is the directory entry changing, not a write to the old a.zip.
             WriteFile(fx.widgets / "a.tmp", "1234567");
             fs::rename(fx.widgets / "a.tmp", a);
         },
         "7", "-1"},
        {"grow the replacement", [&] { Resize(a, 8); }, "8", "-1"},
        {"delete", [&] { fs::remove(a); }, "-1", "-1"},
        {"recreate", [&] { WriteFile(a, "12345"); }, "5", "-1"},
        {"a new file in new sub-folders",
         [&] {
             // Folders and file appear between two requests, so b.zip may be written before
             // anything could watch the folder it is in. Its 4 bytes must show all the same.
             fs::create_directories(b.parent_path());
             WriteFile(b, "1234");
         },
         "5", "4"},
        {"grow in the new sub-folder", [&] { Resize(b, 9); }, "5", "9"},
        {"its folder renamed away", [&] { fs::rename(fx.widgets / "sub", fx.widgets / "old"); },
         "5", "-1"},
        {"and back", [&] { fs::rename(fx.widgets / "old", fx.widgets / "sub"); }, "5", "9"},
        {"an unlisted file changes", [&] { Resize(fx.File("c.zip"), 1); }, "5", "9"},
        {"the widgets folder replaced by a rename",
         [&] {
             // Inotify watches inodes, not paths, so a watch on the old folder would move away
             // with it. WriteFile then makes a new widgets folder under the old name, holding a
             // 6-byte a.zip and no sub, hence -1 for b.
             fs::rename(fx.widgets, outside.Path() / "old-widgets");
             WriteFile(a, "123456");
         },
         "6", "-1"},
        {"grow in the new widgets folder", [&] { Resize(a, 11); }, "11", "-1"},
        {"new sub-folders in the new widgets folder",
         [&] {
             fs::create_directories(b.parent_path());
             WriteFile(b, "1");
         },
         "11", "1"},
        {"grow through a hard link from outside",
         [&] {
             // Both names share one inode, so a resize through the outside name changes the listed
             // size. An inotify watch on the widgets folder is not told of it, because a directory
             // watch reports what happens through that directory's own entries.
             fs::create_hard_link(a, outside.Path() / "a.zip");
             Resize(outside.Path() / "a.zip", 12);
         },
         "12", "1"},
        {"the hard link written again", [&] { Resize(outside.Path() / "a.zip", 13); }, "13", "1"},
        {"the folder above the widgets folder renamed away",
         [&] { fs::rename(fx.widgets.parent_path(), outside.Path() / "moved"); }, "-1", "-1"},
        {"and back", [&] { fs::rename(outside.Path() / "moved", fx.widgets.parent_path()); }, "13",
         "1"},
    };
    for (const auto& step : steps) {
        // The change has returned before List() connects, so the answer has no excuse for showing
        // the old size.
        step.make();
        // Twice: the second may be answered with the first one's document.
        EXPECT_EQ(List(), Listed(step.a, step.b)) << step.change;
        EXPECT_EQ(List(), Listed(step.a, step.b)) << step.change << ", asked again";
    }
}

TEST_P(ListFreshness, ALostNoticeQueueStillShowsEveryChange) {
    fx.AddPackage("a.zip", true, "abc", "A");
    fx.AddPackage("c.zip", false, "c", "C");
    fx.AddPackage("b.zip", true, "b", "B");
    fx.Start();
    // Gets one answer out before the flood, so that there is an earlier document that could
    // wrongly be answered again.
    ASSERT_EQ(List(), Listed("3", "1"));
    // More notices than the kernel queues: the change made once the queue is full is told by
    // nothing but the queue's overflow.
    long queued = 16384;
    // If the setting cannot be opened, the extraction leaves `queued` at 16384.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    // Creating a file gives at least one notice, so with a limit of 16384 the 16400 new files are
    // more than the queue holds. No request is sent in between.
    for (long i = 0; i < queued + 16; ++i) {
        WriteFile(fx.widgets / ("f" + std::to_string(i)), "");
    }
    Resize(fx.File("a.zip"), 6);
    EXPECT_EQ(List(), Listed("6", "1"));
    // Watching again afterwards: later changes show too.
    Resize(fx.File("b.zip"), 4);
    EXPECT_EQ(List(), Listed("6", "4"));
    EXPECT_EQ(List(), Listed("6", "4"));
}

// Gives the tests readable endings, as in
// Sizes/ListFreshness.EveryChangeBeforeArrivalShows/Watched.
std::string SizesName(const ::testing::TestParamInfo<bool>& param) {
    return param.param ? "Watched" : "LookedUp";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ListFreshness, ::testing::Values(true, false), SizesName);

// The watch itself: when it vouches for old sizes and when it does not.
class SizeWatchTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. ListFreshness has no such check, since its
    // answers must be right without the kernel's notices too.
    void SetUp() override {
        if (!InotifyAvailable()) {
            GTEST_SKIP() << "no inotify instance to be had here";
        }
    }
    // Numbers rows from 1 in the order they are added. `rel` may use backslashes; the native path
    // beside it has slashes.
    void Row(const std::string& rel) {
        rows.push_back(Catalogue::ListedRow{static_cast<int>(rows.size() + 1), std::nullopt, rel,
                                            NativeOf(rel)});
    }
    TempDir temp;
    // Built from temp, so it has to stay declared after it. The folder itself does not exist until
    // a test writes into it.
    fs::path widgets = temp.Path() / "widgets";
    std::vector<Catalogue::ListedRow> rows;
};

TEST_F(SizeWatchTest, VouchesUntilAChangeIsTold) {
    WriteFile(widgets / "a.zip", "abc");
    WriteFile(widgets / "sub" / "b.zip", "b");
    Row("a.zip");
    Row("sub\\b.zip");
    SizeWatch watch(widgets, true);
    EXPECT_EQ(watch.Now(), 0u) << "nothing watched yet";
    const uint64_t g = watch.Cover(rows);
    ASSERT_NE(g, 0u);
    // Reading and opening change nothing.
    std::string bytes;
    std::ifstream(widgets / "a.zip") >> bytes;
    EXPECT_EQ(watch.Now(), g);
    // Nor does anything beside the widgets folder in the folders above it.
    WriteFile(temp.Path() / "beside.txt", "x");
    fs::rename(temp.Path() / "beside.txt", temp.Path() / "beside2.txt");
    EXPECT_EQ(watch.Now(), g);
    // Covering the same rows again with nothing changed must not start a new generation, or an
    // answer kept for g would be thrown away for nothing.
    EXPECT_EQ(watch.Cover(rows), g);
    WriteFile(widgets / "sub" / "b.zip", "bb");
    const uint64_t later = watch.Now();
    EXPECT_NE(later, g);
    // The generation Now() gave after the change is the one Cover() settles on; covering again
    // adds no further step.
    EXPECT_EQ(watch.Cover(rows), later);
}

TEST_F(SizeWatchTest, NeverVouchesWhereAChangeCouldGoUnseen) {
    TempDir elsewhere;
    WriteFile(elsewhere.Path() / "far" / "x.zip", "x");
    WriteFile(widgets / "real" / "y.zip", "y");
    fs::create_directory_symlink(elsewhere.Path() / "far", widgets / "out");
    // A relative target is resolved from the link's own folder, so this leads to widgets/real, and
    // `twice` below reaches it through `in`.
    fs::create_directory_symlink("real", widgets / "in");
    fs::create_directory_symlink("in", widgets / "twice");
    const struct {
        const char* rel;
        bool enabled;
        bool vouched;
    } cases[] = {
        {"real\\y.zip", true, true},    {"in\\y.zip", true, true}, // a link that stays inside
        {"out\\x.zip", true, false},                               // a link that leads out
        {"twice\\y.zip", true, false},                             // a link through another link
        {"real\\y.zip", false, false},                             // switched off
        {"nowhere\\z.zip", true, true}, // its folder's creation would be told
    };
    // A new watch for each case, so nothing watched for an earlier path can influence the result.
    for (const auto& c : cases) {
        rows.clear();
        Row(c.rel);
        SizeWatch watch(widgets, c.enabled);
        EXPECT_EQ(watch.Cover(rows) != 0, c.vouched) << c.rel << (c.enabled ? "" : ", off");
    }
    // The rows still hold the last case, nowhere\z.zip, which was vouched for above; the missing
    // widgets folder alone accounts for the 0 here.
    SizeWatch noFolder(temp.Path() / "missing", true);
    EXPECT_EQ(noFolder.Cover(rows), 0u) << "no widgets folder to watch";
}

TEST_F(SizeWatchTest, ChangesBehindALinkInsideAreTold) {
    WriteFile(widgets / "real" / "deeper" / "y.zip", "y");
    fs::create_directory_symlink("real/deeper", widgets / "in");
    Row("in\\y.zip");
    SizeWatch watch(widgets, true);
    uint64_t g = watch.Cover(rows);
    ASSERT_NE(g, 0u);
    WriteFile(widgets / "real" / "deeper" / "y.zip", "yy");
    EXPECT_NE(watch.Now(), g) << "written through the real path";
    // The first change used up the old generation; a new one is needed to tell the rename apart
    // from it.
    g = watch.Cover(rows);
    fs::rename(widgets / "real", widgets / "moved");
    EXPECT_NE(watch.Now(), g) << "the link's target moved away";
}

// widgets -> releases/current -> r1, as releases switched by a link are laid out: each link on
// the way is watched where it lives, and the watches follow the link to its new target.
TEST_F(SizeWatchTest, LinksOnTheWayAreWatchedWhereTheyLiveAndFollowed) {
    const fs::path releases = temp.Path() / "releases";
    WriteFile(releases / "r1" / "a.zip", "1");
    WriteFile(releases / "r2" / "a.zip", "2");
    fs::create_directory_symlink("r1", releases / "current");
    fs::create_directory_symlink("releases/current", widgets);
    Row("a.zip");
    // The new link is made beside the old one and renamed over it, so there is no moment without a
    // link. The rename replaces the link itself and does not touch the folder it points to.
    const auto retarget = [](const fs::path& link, const char* to) { // as ln -sfn does it
        const fs::path next = link.parent_path() / "next";
        fs::create_directory_symlink(to, next);
        fs::rename(next, link);
    };
    // `vouchedBefore` describes the state the previous step left, `told` what this step must
    // cause. After "the link deleted" the path leads nowhere, so the next step starts unvouched.
    const struct {
        const char* change;
        std::function<void()> make;
        bool vouchedBefore;
        bool told;
    } steps[] = {
        {"an entry beside the link", [&] { WriteFile(releases / "notes.txt", "x"); }, true, false},
        {"the link retargeted", [&] { retarget(releases / "current", "r2"); }, true, true},
        {"grown in the new target", [&] { WriteFile(releases / "r2" / "a.zip", "22"); }, true,
         true},
        {"grown in the old target", [&] { WriteFile(releases / "r1" / "a.zip", "11"); }, true,
         false},
        {"the link deleted", [&] { fs::remove(releases / "current"); }, true, true},
        {"the link made again", [&] { fs::create_directory_symlink("r1", releases / "current"); },
         false, true},
        {"grown in its target", [&] { WriteFile(releases / "r1" / "a.zip", "111"); }, true, true},
        {"the first link retargeted", [&] { retarget(widgets, "releases/r2"); }, true, true},
        {"grown there", [&] { WriteFile(releases / "r2" / "a.zip", "222"); }, true, true},
        {"the folder of the links renamed", [&] { fs::rename(releases, temp.Path() / "old"); },
         true, true},
    };
    SizeWatch watch(widgets, true);
    for (const auto& step : steps) {
        // Covers again before each change, which is what lets the one watch follow the links to
        // their present target: after the switch to r2, a write there is told and one in r1 is
        // not.
        const uint64_t g = watch.Cover(rows);
        ASSERT_EQ(g != 0, step.vouchedBefore) << step.change;
        step.make();
        // With a generation of 0 there is nothing to compare against, so `told` is not checked for
        // such a step.
        if (g != 0) {
            EXPECT_EQ(watch.Now() != g, step.told) << step.change;
        }
    }
}

} // namespace
