#include "size_watch.h"
#include "support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tovimo;
using namespace tovimo::test;
namespace fs = std::filesystem;

namespace {

// Requests ask the watch without its lock while others take notices in under it: a request
// that arrives after a change completed must never be told the generation of before it, even
// when another request has just taken the change's notice off the queue.
TEST(SizeWatchConcurrency, NoRequestAfterAChangeIsToldTheGenerationOfBefore) {
    if (!InotifyAvailable()) {
        GTEST_SKIP() << "no inotify instance to be had here";
    }
    TempDir temp;
    const fs::path widgets = temp.Path() / "widgets";
    WriteFile(widgets / "a.zip", "a");
    SizeWatch watch(widgets, true);
    ASSERT_NE(watch.Cover({Catalogue::ListedRow{1, std::nullopt, "a.zip", NativeOf("a.zip")}}), 0u);

    constexpr int kChanges = 2000;
    std::vector<std::atomic<uint64_t>> before(kChanges + 1); // the generation before change k
    std::atomic<int> done{0};                                // changes completed
    std::atomic<bool> stop{false};
    std::atomic<int> stale{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                const int k = done;
                const uint64_t told = watch.Now();
                if (k > 0 && told <= before[k]) {
                    ++stale;
                }
            }
        });
    }
    for (int k = 1; k <= kChanges; ++k) {
        before[k] = watch.Now();
        ASSERT_EQ(::truncate((widgets / "a.zip").c_str(), k % 2 == 0 ? 1 : 2), 0);
        done = k;
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(stale.load(), 0) << "requests told a generation from before a completed change";
    EXPECT_GT(watch.Now(), before[kChanges].load());
}

} // namespace
