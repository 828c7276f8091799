#include "error.h"
#include "list_builds.h"
#include "support.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

using namespace tovimo;
using namespace tovimo::test;

namespace {

using namespace std::chrono_literals;

// A build that runs until it is let go, so that others can come while it runs.
class HeldBuild {
public:
    explicit HeldBuild(std::string text) : text_(std::move(text)), release_(go_.get_future()) {}
    ListBuilds::Build Fn() {
        return [this](std::string& out) {
            started_ = true;
            release_.wait();
            if (fail_) {
                throw Error(text_);
            }
            out = text_;
        };
    }
    bool Started() const { return started_; }
    void Release() { go_.set_value(); }
    void FailWith() { fail_ = true; }

private:
    std::string text_;
    std::promise<void> go_;
    std::shared_future<void> release_;
    std::atomic<bool> started_{false};
    bool fail_ = false;
};

ListBuilds::Build Making(std::string text, std::atomic<int>& runs) {
    return [text, &runs](std::string& out) {
        ++runs;
        out = text;
    };
}

// What a caller got: the text, or the failure's message.
std::string Outcome(std::future<SharedText>& f) {
    try {
        return *f.get();
    } catch (const std::exception& e) {
        return "failed: " + std::string(e.what());
    }
}

class ListBuildsTest : public ::testing::Test {
protected:
    // Starts `held` for `host` and returns once its build runs.
    std::future<SharedText> Running(HeldBuild& held, const char* host = "h") {
        auto f = std::async(std::launch::async, [&, host] { return builds.Take(host, held.Fn()); });
        if (!Eventually([&] { return held.Started(); })) {
            throw std::runtime_error("the build never started");
        }
        return f;
    }
    // Starts a request for "h" and returns once `waiting` callers wait, this one among them.
    std::future<SharedText> Waiter(ListBuilds::Build build, int waiting) {
        auto f = std::async(std::launch::async, [&, build] { return builds.Take("h", build); });
        if (!Eventually([&] { return builds.Waiting() == waiting; })) {
            throw std::runtime_error("the request never waited");
        }
        return f;
    }
    ListBuilds builds;
};

TEST_F(ListBuildsTest, ARequestThatComesDuringABuildGetsTheNextOneSharedWithLaterComers) {
    HeldBuild first("first");
    auto a = Running(first);
    std::atomic<int> secondRuns{0};
    std::atomic<int> thirdRuns{0};
    auto b = Waiter(Making("second", secondRuns), 1);
    auto c = Waiter(Making("third", thirdRuns), 2);
    EXPECT_EQ(secondRuns, 0); // nothing starts while the first build runs

    first.Release();
    const SharedText fromA = a.get();
    const SharedText fromB = b.get();
    const SharedText fromC = c.get();
    EXPECT_EQ(*fromA, "first");
    EXPECT_EQ(*fromB, "second");
    EXPECT_EQ(fromC, fromB); // the very same document
    EXPECT_EQ(secondRuns, 1);
    EXPECT_EQ(thirdRuns, 0);
    EXPECT_EQ(builds.Waiting(), 0);
}

TEST_F(ListBuildsTest, CallsOneAfterTheOtherEachBuildAnew) {
    std::atomic<int> runs{0};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(*builds.Take("h", Making("t" + std::to_string(i), runs)),
                  "t" + std::to_string(i));
    }
    EXPECT_EQ(runs, 5);
}

TEST_F(ListBuildsTest, NoDocumentOutlivesItsTakers) {
    std::atomic<int> runs{0};
    std::weak_ptr<const std::string> seen;
    {
        const SharedText doc = builds.Take("h", Making("big document", runs));
        seen = doc;
        EXPECT_FALSE(seen.expired());
    }
    EXPECT_TRUE(seen.expired());
    // Its memory may be used again, its text never.
    EXPECT_EQ(*builds.Take("h", Making("next", runs)), "next");
    std::string leftOver = "x";
    builds.Take("h", [&](std::string& out) {
        leftOver = out;
        out = "y";
    });
    EXPECT_EQ(leftOver, "");
}

TEST_F(ListBuildsTest, OtherHostsDoNotWaitAndDoNotShare) {
    HeldBuild held("for h");
    auto a = Running(held, "192.0.2.1");
    std::atomic<int> runs{0};
    // Runs at once although the other host's build has not ended.
    EXPECT_EQ(*builds.Take("192.0.2.2", Making("for h2", runs)), "for h2");
    EXPECT_EQ(*builds.Take("fe80::1", Making("for h3", runs)), "for h3");
    EXPECT_EQ(runs, 2);
    held.Release();
    EXPECT_EQ(*a.get(), "for h");
}

TEST_F(ListBuildsTest, AFailedBuildFailsEveryRequestThatJoinedIt) {
    HeldBuild first("first");
    auto a = Running(first);
    HeldBuild failing("Unable to read the catalogue");
    failing.FailWith();
    auto b = Waiter(failing.Fn(), 1);
    std::atomic<int> runs{0};
    auto c = Waiter(Making("c", runs), 2);
    auto d = Waiter(Making("d", runs), 3);
    first.Release();
    failing.Release();
    EXPECT_EQ(Outcome(a), "first");
    EXPECT_EQ(Outcome(b), "failed: Unable to read the catalogue");
    EXPECT_EQ(Outcome(c), "failed: Unable to read the catalogue");
    EXPECT_EQ(Outcome(d), "failed: Unable to read the catalogue");
    EXPECT_EQ(runs, 0);
    // The failure is not kept either.
    EXPECT_EQ(*builds.Take("h", Making("after", runs)), "after");
}

TEST_F(ListBuildsTest, StopWakesEveryWaitingRequestAndRefusesLaterOnes) {
    HeldBuild first("first");
    auto a = Running(first);
    std::atomic<int> runs{0};
    auto b = Waiter(Making("b", runs), 1);
    auto c = Waiter(Making("c", runs), 2);

    builds.Stop();
    // Both give up while the first build still runs.
    EXPECT_EQ(Outcome(b), "failed: The server is switched off");
    EXPECT_EQ(Outcome(c), "failed: The server is switched off");
    EXPECT_EQ(builds.Waiting(), 0);
    EXPECT_THROW(builds.Take("h", Making("late", runs)), Error);
    EXPECT_EQ(runs, 0);
    first.Release();
    EXPECT_EQ(Outcome(a), "first"); // a build in progress still ends
}

} // namespace
