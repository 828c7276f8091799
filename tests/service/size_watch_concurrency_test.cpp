#include "size_watch.h"
#include "support.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tovimo;
using namespace tovimo::test;
namespace fs = std::filesystem;

namespace {

// Requests that ask the watch without pause while changes are made. A request that arrives
// after change k completed must never be told the generation of before it; 0 vouches for nothing.
class Requests {
public:
    Requests(SizeWatch& watch, int changes) : before_(static_cast<size_t>(changes) + 1) {
        for (int r = 0; r < 3; ++r) {
            threads_.emplace_back([this, &watch] {
                while (!stop_) {
                    const int k = done_;
                    const uint64_t told = watch.Now();
                    if (k > 0 && told != 0 && told <= before_[static_cast<size_t>(k)]) {
                        ++stale_;
                    }
                }
            });
        }
    }
    ~Requests() { Stop(); }
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;

    void Before(int k, uint64_t generation) { before_[static_cast<size_t>(k)] = generation; }
    void Done(int k) { done_ = k; }
    // Requests told a generation from before a change completed before they asked.
    int Stop() {
        stop_ = true;
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
        return stale_;
    }

private:
    std::vector<std::atomic<uint64_t>> before_;
    std::atomic<int> done_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> stale_{0};
    std::vector<std::thread> threads_;
};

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
    uint64_t last = 0;
    Requests requests(watch, kChanges);
    for (int k = 1; k <= kChanges; ++k) {
        last = watch.Now();
        ASSERT_NE(last, 0u);
        requests.Before(k, last);
        ASSERT_EQ(::truncate((widgets / "a.zip").c_str(), k % 2 == 0 ? 1 : 2), 0);
        requests.Done(k);
    }
    EXPECT_EQ(requests.Stop(), 0) << "requests told a generation from before a completed change";
    EXPECT_GT(watch.Now(), last);
}

// Mounts come and go over the widgets folder while requests ask without the lock: the mount
// table's flag is taken off by whichever poll sees it first, yet no request that arrives after a
// mount or unmount completed is told the generation of before it.
TEST(SizeWatchConcurrency, NoRequestAfterAMountChangeIsToldTheGenerationOfBefore) {
    if (!InotifyAvailable()) {
        GTEST_SKIP() << "no inotify instance to be had here";
    }
    if (std::getenv("TOVIMO_TEST_IN_MOUNT_NAMESPACE") == nullptr) {
        // Only a process of one thread may enter a namespace: the test runs again in a new one.
        if (std::system("unshare -rm true >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "no user and mount namespace to be had here";
        }
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string command = "unshare -rm env TOVIMO_TEST_IN_MOUNT_NAMESPACE=1 '" +
                                    fs::read_symlink("/proc/self/exe").string() +
                                    "' --gtest_filter=" + test->test_suite_name() + "." +
                                    test->name();
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return;
    }
    TempDir temp;
    const fs::path widgets = temp.Path() / "widgets";
    WriteFile(widgets / "a.zip", "a");
    SizeWatch watch(widgets, true);
    const std::vector<Catalogue::ListedRow> rows{
        Catalogue::ListedRow{1, std::nullopt, "a.zip", NativeOf("a.zip")}};
    constexpr int kChanges = 400;
    Requests requests(watch, kChanges);
    bool mounted = false;
    for (int k = 1; k <= kChanges; ++k) {
        const uint64_t g = watch.Cover(rows); // watched again on what the folder is now
        ASSERT_NE(g, 0u) << "not watched again after change " << k - 1;
        requests.Before(k, g);
        ASSERT_EQ(mounted ? ::umount(widgets.c_str())
                          : ::mount("none", widgets.c_str(), "tmpfs", 0, nullptr),
                  0)
            << std::strerror(errno);
        mounted = !mounted;
        requests.Done(k);
    }
    EXPECT_EQ(requests.Stop(), 0)
        << "requests told a generation from before a completed mount change";
    const uint64_t g = watch.Cover(rows);
    EXPECT_NE(g, 0u);
    EXPECT_EQ(watch.Now(), g) << "once the mounts are quiet, the watch vouches again";
}

} // namespace
