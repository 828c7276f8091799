/*
 * Reads a fixed set of packages on one thread, then on four threads at once, and counts the
 * results that differ. The serial results are finished before the first thread starts and are only
 * read afterwards, so the threads share them and the file list without a lock. The atomic counter
 * is the one shared variable they write.
 */
#include "fixtures.h"
#include "read_widget.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace tovimo;
using fixtures::Config;

// libzip turns entry times into time_t with mktime, whose time zone set-up glibc guards with a
// lock of its own that the thread sanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() {
    // The sanitizer's runtime looks this function up by name, so it needs C linkage and has to
    // stay outside the unnamed namespace. Only race reports with this function in their stack are
    // silenced.
    return "race:tzset_internal\n";
}

namespace {

// Packages read from several threads at once give what one thread alone gets.
TEST(ReadWidgetThreads, ParallelReadsMatchSerialReads) {
    TempDir dir;
    std::vector<std::filesystem::path> files;
    auto add = [&](const std::vector<fixtures::Entry>& entries) {
        // The name comes from the count before the new path is added, so the first file is p0.zip.
        files.push_back(dir.path() / ("p" + std::to_string(files.size()) + ".zip"));
        fixtures::WriteZip(files.back(), entries);
    };
    add({{"w/config.xml", Config("<widgetname>Plain</widgetname><ver>1</ver>"
                                 "<description>D</description><ThumbIcon>t.png</ThumbIcon>")},
         {"w/t.png", fixtures::Png(40, 30)}});
    add({{"config.xml", Config("<widgetname>Big</widgetname><ListIcon>b.jpg</ListIcon>")},
         {"b.jpg", fixtures::Jpeg(300, 200)}});
    add({{"config.xml.spm", "x"},
         {"a.png", fixtures::Png(85, 70)},
         {"b.png", fixtures::Png(95, 78)},
         {"c.png", fixtures::Png(200, 200)}});
    add({{"config.xml", Config("<widgetname>Gif</widgetname><preIcon>g</preIcon>")},
         {"g", fixtures::Gif(20, 20)}});
    add({{"config.xml", "<Widget/>"}});
    files.push_back(dir.path() / "text.zip");
    fixtures::WriteFile(files.back(), "not an archive");

    // Each read makes its own picture: the same pixels, never the same object.
    const auto SamePixels = [](const SharedPicture& a, const SharedPicture& b) {
        // Two missing pictures match; one present and one missing do not.
        return a && b
                   ? a != b && a->width == b->width && a->height == b->height && a->rgba == b->rgba
                   : !a && !b;
    };
    struct Result {
        bool ok;
        WidgetInfo info;
    };
    std::vector<Result> expected;
    for (const auto& f : files) {
        Result r;
        r.ok = ReadWidget(f, f.filename().string(), r.info);
        expected.push_back(std::move(r));
    }
    // The indexes follow the order of the additions above, so a package put in front shifts them.
    // Without these checks a reader that failed on everything would agree with itself and pass.
    ASSERT_TRUE(expected[0].ok);
    ASSERT_TRUE(expected[0].info.icon);
    ASSERT_TRUE(expected[2].ok);
    ASSERT_TRUE(expected[2].info.icon);
    ASSERT_FALSE(expected[4].ok);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied because the loop variable changes while threads run. The
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                for (size_t k = 0; k < files.size(); ++k) {
                    // Each thread starts at a different file, so they overlap on different
                    // packages: with six files, thread 3 reads 3, 4, 5, 0, 1, 2.
                    const size_t i = (k + static_cast<size_t>(t)) % files.size();
                    WidgetInfo info;
                    const bool ok = ReadWidget(files[i], files[i].filename().string(), info);
                    const Result& e = expected[i];
                    if (ok != e.ok || info.title != e.info.title ||
                        info.version != e.info.version || info.description != e.info.description ||
                        !SamePixels(info.icon, e.info.icon)) {
                        ++mismatches;
                    }
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
