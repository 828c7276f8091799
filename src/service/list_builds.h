#pragma once
// List requests waiting at the same moment share one build of the widget list document, and
// every answer still reflects the catalogue and the files as they were after its request came.

#include "file_handle.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovimo {

using SharedText = std::shared_ptr<const std::string>;
using SharedFile = std::shared_ptr<const FileHandle>;

inline constexpr const char* kServerSwitchedOff = "The server is switched off";

class ListBuilds {
public:
    using Build = std::function<void(std::string& out)>;

    // The document of a build for `host` that starts after this call: the one waiting to start
    // for the same host, joined, or else one of this caller's own, run by `build` on this thread
    // once the build in progress for that host, if any, has ended. A build's failure is every
    // joiner's failure. Nothing is kept once the joiners have their answer.
    SharedText Take(std::string_view host, const Build& build);

    // Wakes every waiting caller, which then fails; so does every later call.
    void Stop();

    // Callers waiting for a build to start or to end.
    int Waiting() const { return waiting_.load(); }

    ListBuilds();
    ~ListBuilds();
    ListBuilds(const ListBuilds&) = delete;
    ListBuilds& operator=(const ListBuilds&) = delete;

private:
    enum State : int { kPending, kDone, kStopped };
    struct Batch {
        std::condition_variable turn; // its leader: the build before it has ended
        std::atomic<int> state{kPending};
        SharedText document; // written before `state` becomes kDone
        std::exception_ptr error;
    };
    // One host's builds: the one running and the one that requests join until it starts.
    struct Lane {
        std::string host;
        std::shared_ptr<Batch> running;
        std::shared_ptr<Batch> next;
    };

    Lane& LaneOf(std::string_view host);
    static SharedText Await(Batch& batch);
    static void Settle(Batch& batch, int state);
    void Finish(Lane& lane);

    // The memory of the last document that every answer has let go, emptied, for the next build:
    // a fresh document of some 64 KiB each time costs more in page faults than its build.
    struct Spare {
        std::atomic<std::string*> text{nullptr};
        ~Spare() { delete text.load(); }
    };
    SharedText Document(std::string* text) const;

    std::shared_ptr<Spare> spare_;
    std::mutex m_;
    std::list<Lane> lanes_; // a lane is dropped once idle; lanes never move
    bool stopping_ = false;
    std::atomic<int> waiting_{0};
};

} // namespace tovimo
