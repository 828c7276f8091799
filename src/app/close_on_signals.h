#pragma once
// SIGINT and SIGTERM close the main window as its close box does, so the selection is saved and
// the program ends with status 0. The signal handler only writes a byte to a pipe; the window is
// closed from the event loop when the pipe becomes readable.

#include <memory>

class QSocketNotifier;
class QWidget;

namespace tovimo {

class CloseOnSignals {
public:
    // Installs the handlers. A signal that comes before Watch waits in the pipe.
    CloseOnSignals();
    // Restores the handlers that were there before.
    ~CloseOnSignals();
    CloseOnSignals(const CloseOnSignals&) = delete;
    CloseOnSignals& operator=(const CloseOnSignals&) = delete;

    // From now on (at the event loop's next turn) a signal closes `window`. Needs the
    // application object.
    void Watch(QWidget& window);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tovimo
