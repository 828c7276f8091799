#pragma once
// SIGINT and SIGTERM (and SIGHUP, when asked for) reach the program through a pipe: the signal
// handler only writes a byte to it, and the event loop (whichever runs, a modal box's included)
// calls back when it becomes readable. What a signal means at each moment is the caller's to
// decide.

#include <functional>
#include <memory>

namespace tovimo {

class CloseOnSignals {
public:
    // Installs the handlers. A signal that comes before Watch waits in the pipe. With
    // `reloadOnHangup`, SIGHUP is caught too and goes to WatchReload's callback.
    explicit CloseOnSignals(bool reloadOnHangup = false);
    // Restores the handlers that were there before.
    ~CloseOnSignals();
    CloseOnSignals(const CloseOnSignals&) = delete;
    CloseOnSignals& operator=(const CloseOnSignals&) = delete;

    // From now on (at an event loop's next turn) a signal calls `onSignal`; an empty function
    // stops that. Needs the application object.
    void Watch(std::function<void()> onSignal);
    // The same for SIGHUP, when it is caught. A SIGHUP that came before reaches the callback at
    // the event loop's next turn.
    void WatchReload(std::function<void()> onReload);
    // True when SIGINT or SIGTERM has come that no callback has seen yet; it counts as seen now.
    // A SIGHUP stays for WatchReload's callback.
    bool TakePending();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tovimo
