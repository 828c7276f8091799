#include "size_watch.h"
#include "support.h"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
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
// mount or unmount completed is told the generation of before it. Runs in a child process that
// has a user and mount namespace of its own (a namespace needs a process of one thread).
TEST(SizeWatchConcurrency, NoRequestAfterAMountChangeIsToldTheGenerationOfBefore) {
    if (!InotifyAvailable()) {
        GTEST_SKIP() << "no inotify instance to be had here";
    }
    TempDir temp;
    const fs::path widgets = temp.Path() / "widgets";
    WriteFile(widgets / "a.zip", "a");
    constexpr int kSkipped = 77;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            ::_exit(kSkipped);
        }
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(kSkipped);
        }
        SizeWatch watch(widgets, true);
        const std::vector<Catalogue::ListedRow> rows{
            Catalogue::ListedRow{1, std::nullopt, "a.zip", NativeOf("a.zip")}};
        constexpr int kChanges = 400;
        Requests requests(watch, kChanges);
        bool mounted = false;
        for (int k = 1; k <= kChanges; ++k) {
            const uint64_t g = watch.Cover(rows); // watched again on what the folder is now
            requests.Before(k, g);
            const int r = mounted ? ::umount(widgets.c_str())
                                  : ::mount("none", widgets.c_str(), "tmpfs", 0, nullptr);
            if (r != 0 || g == 0) {
                requests.Stop();
                ::_exit(r != 0 && k == 1 ? kSkipped : 3);
            }
            mounted = !mounted;
            requests.Done(k);
        }
        const int stale = requests.Stop();
        // Once the mounts are quiet again, the watch vouches again.
        const uint64_t g = watch.Cover(rows);
        ::_exit(stale != 0 ? 4 : g == 0 || watch.Now() != g ? 5 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkipped) {
        GTEST_SKIP() << "no user and mount namespace to be had here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "3: a mount failed or was not watched again, 4: requests told a generation from "
           "before a completed mount change, 5: not vouched again once quiet";
}

} // namespace
