/*
 * Checks how other threads reach the core through the link. The test's own thread owns the core
 * and plays its event loop, while helper threads call, wait and read. A call is carried out only
 * when that loop runs, so each test decides by running or blocking it whether a call succeeds,
 * times out or is closed.
 */
#include "admin_link.h"

#include "core.h"
#include "error.h"
#include "temp_dir.h"

#include <QTest>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace tovimo;
using namespace std::chrono_literals;

class AdminLinkTest : public ::testing::Test {
protected:
    // The core gets the folder's path, so `dir` is declared first and outlives it.
    AdminLinkTest() : core(dir.path(), ServerOptions{0, true}) { core.Create(); }
    TempDir dir;
    Core core;
};

using Result = std::pair<AdminLink::CallResult, std::exception_ptr>;

// Makes the call from a helper thread, leaving the caller free to run the event loop. The deadline
// counts from the moment the helper starts. The link is captured by reference and must outlive the
// returned future, whose destructor waits for the helper to end.
std::future<Result> CallAside(AdminLink& link, std::function<void(Core&)> action,
                              std::chrono::milliseconds deadline) {
    return std::async(std::launch::async, [&link, action = std::move(action), deadline] {
        std::exception_ptr error;
        const auto r = link.Call(action, std::chrono::steady_clock::now() + deadline, error);
        return Result{r, error};
    });
}

TEST_F(AdminLinkTest, ACallRunsOnTheCoresThreadAndBringsBackItsError) {
    auto link = std::make_shared<AdminLink>(core);
    const auto coreThread = std::this_thread::get_id();
    std::thread::id ranOn;
    auto done = CallAside(
        *link, [&](Core&) { ranOn = std::this_thread::get_id(); }, 10s);
    // Calling get() at once would block the thread that has to run the action, and the call could
    // only time out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(done.get().first, AdminLink::CallResult::Done);
    EXPECT_EQ(ranOn, coreThread);

    auto failed = CallAside(
        *link, [](Core&) { throw Error("refused"); }, 10s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.wait_for(0s) == std::future_status::ready; }));
    const Result r = failed.get();
    // Done means that the action ran, even if it threw; the exception comes back separately.
    EXPECT_EQ(r.first, AdminLink::CallResult::Done);
    EXPECT_THROW(std::rethrow_exception(r.second), Error);
}

TEST_F(AdminLinkTest, ACallPastItsDeadlineNeverRunsLater) {
    auto link = std::make_shared<AdminLink>(core);
    std::atomic<bool> ran{false};
    // The core's thread is busy (not in its loop) until the caller has given up.
    const Result r = CallAside(
                         *link, [&](Core&) { ran = true; }, 100ms)
                         .get();
    EXPECT_EQ(r.first, AdminLink::CallResult::TimedOut);
    // Runs the loop after the caller has given up, giving a leftover action its chance to run by
    // mistake.
    QTest::qWait(50);
    EXPECT_FALSE(ran);
}

TEST_F(AdminLinkTest, CloseWakesCallersAndWaitersAtOnce) {
    auto link = std::make_shared<AdminLink>(core);
    // Both helpers could wait for 30 seconds, so finishing within 10 shows that Close() ended the
    // waits and not their deadlines.
    const auto start = std::chrono::steady_clock::now();
    auto call = CallAside(
        *link, [](Core&) {}, 30s);
    auto wait = std::async(std::launch::async, [&] {
        link->WaitForChange(link->Read()->status.version, std::chrono::steady_clock::now() + 30s);
    });
    // Gives both helpers time to start waiting. The event loop stands still meanwhile, so the call
    // cannot be carried out before Close().
    std::this_thread::sleep_for(100ms);
    link->Close(); // as the core's thread does when it stops the admin listener
    EXPECT_EQ(call.get().first, AdminLink::CallResult::Closed);
    wait.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // A closed link has no document to read, and a new call is turned away with Closed.
    EXPECT_FALSE(link->Read());
    std::exception_ptr error;
    EXPECT_EQ(link->Call([](Core&) {}, std::chrono::steady_clock::now() + 1s, error),
              AdminLink::CallResult::Closed);
}

TEST_F(AdminLinkTest, AReadPairsTheRowsWithTheStatusOfTheirVersion) {
    dir.Write("widgets/a.zip", "not a zip");
    dir.Write("widgets/b.zip", "nor this");
    auto link = std::make_shared<AdminLink>(core);
    // These two signals have the same type and can share a loop.
    for (const auto signal : {&Core::rowAdded, &Core::rowChanged}) {
        QObject::connect(&core, signal, [&] { link->Update(); });
    }
    QObject::connect(&core, &Core::rowsReset, [&] { link->Update(); });
    QObject::connect(&core, &Core::allRowsChanged, [&] { link->Update(); });
    QObject::connect(&core, &Core::scanFinished, [&] { link->Update(); });
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::atomic<int> reads{0};
    // Reads without pause while the core's thread rescans and changes the selection. A row list
    // paired with the status of another version could show up as a count that differs from the
    // number of rows.
    std::thread reader([&] {
        while (!stop) {
            const auto doc = link->Read();
            if (doc->status.count != static_cast<int>(doc->rows.size())) {
                ++mixed;
            }
            ++reads;
        }
    });
    for (int i = 0; i < 20; ++i) {
        core.ScanWidgets();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !core.Scanning(); }));
        core.SelectAll();
        QTest::qWait(1);
        core.DeselectAll();
    }
    // The reader uses locals of this test by reference, so it is joined before they go and before
    // the counters are judged.
    stop = true;
    reader.join();
    // Without a single read, zero mismatches would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
}

} // namespace
