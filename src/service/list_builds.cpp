#include "list_builds.h"

#include "error.h"

namespace tovimo {

namespace {

// Counts a caller as waiting for as long as it lives.
class WaitCount {
public:
    explicit WaitCount(std::atomic<int>& count) : count_(count) { ++count_; }
    ~WaitCount() { --count_; }
    WaitCount(const WaitCount&) = delete;
    WaitCount& operator=(const WaitCount&) = delete;

private:
    std::atomic<int>& count_;
};

[[noreturn]] void ThrowSwitchedOff() {
    throw Error(kServerSwitchedOff);
}

} // namespace

ListBuilds::Lane& ListBuilds::LaneOf(std::string_view host) {
    for (Lane& lane : lanes_) {
        if (lane.host == host) {
            return lane;
        }
    }
    return lanes_.emplace_back(Lane{std::string(host), nullptr, nullptr});
}

// Joiners wait on the batch itself, not on the lock, so a finished build wakes them without
// each taking the lock in turn.
SharedText ListBuilds::Await(Batch& batch) {
    int state = batch.state.load(std::memory_order_acquire);
    while (state == kPending) {
        batch.state.wait(kPending, std::memory_order_acquire);
        state = batch.state.load(std::memory_order_acquire);
    }
    if (state == kStopped) {
        ThrowSwitchedOff();
    }
    if (batch.error) {
        std::rethrow_exception(batch.error);
    }
    return batch.document;
}

// The first word on a batch counts: a finished build, or Stop.
void ListBuilds::Settle(Batch& batch, int state) {
    int pending = kPending;
    if (batch.state.compare_exchange_strong(pending, state, std::memory_order_release)) {
        batch.state.notify_all();
    }
}

ListBuilds::ListBuilds() : spare_(std::make_shared<Spare>()) {}

ListBuilds::~ListBuilds() = default;

SharedText ListBuilds::Document(std::string* text) const {
    return SharedText(text, [spare = spare_](const std::string* done) {
        auto* emptied = const_cast<std::string*>(done);
        emptied->clear();
        delete spare->text.exchange(emptied);
    });
}

SharedText ListBuilds::Take(std::string_view host, const Build& build) {
    std::unique_lock lock(m_);
    if (stopping_) {
        ThrowSwitchedOff();
    }
    Lane& lane = LaneOf(host);
    if (const std::shared_ptr<Batch> joined = lane.next) {
        // It has not started yet, so it measures the files after this request came.
        const WaitCount counted(waiting_);
        lock.unlock();
        return Await(*joined);
    }

    const auto batch = std::make_shared<Batch>();
    if (lane.running) {
        // Started before this request came: gather the requests that come meanwhile and build
        // for all of them once it has ended.
        lane.next = batch;
        {
            const WaitCount counted(waiting_);
            batch->turn.wait(lock, [&] { return !lane.running || stopping_; });
        }
        lane.next.reset();
        if (stopping_) {
            Settle(*batch, kStopped);
            Finish(lane);
            ThrowSwitchedOff();
        }
    }
    lane.running = batch;
    lock.unlock();

    try {
        std::unique_ptr<std::string> text(spare_->text.exchange(nullptr));
        if (!text) {
            text = std::make_unique<std::string>();
        }
        build(*text);
        batch->document = Document(text.release()); // should this throw, the text goes spare
    } catch (...) {
        batch->error = std::current_exception();
    }
    Settle(*batch, kDone);

    lock.lock();
    lane.running.reset();
    Finish(lane);
    lock.unlock();
    if (batch->error) {
        std::rethrow_exception(batch->error);
    }
    return batch->document;
}

// Under the lock, once a batch has ended: lets the next batch start, or drops the idle lane.
void ListBuilds::Finish(Lane& lane) {
    if (lane.next) {
        lane.next->turn.notify_one();
    } else if (!lane.running) {
        for (auto it = lanes_.begin(); it != lanes_.end(); ++it) {
            if (&*it == &lane) {
                lanes_.erase(it);
                break;
            }
        }
    }
}

void ListBuilds::Stop() {
    std::lock_guard lock(m_);
    stopping_ = true;
    for (Lane& lane : lanes_) {
        for (Batch* batch : {lane.running.get(), lane.next.get()}) {
            if (batch != nullptr) {
                Settle(*batch, kStopped);
                batch->turn.notify_all();
            }
        }
    }
}

} // namespace tovimo
