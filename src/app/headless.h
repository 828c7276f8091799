#pragma once
// The program without a window: the core under a plain QCoreApplication (no platform plugin),
// telling on stderr what it does, for a machine without a screen or a service manager.

#include "close_on_signals.h"
#include "http_server.h"
#include "stderr_log.h"

#include <QCoreApplication>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace tovimo {

// The application object without a window. An error that escapes an event handler is printed by
// `onError` and the program goes on, as after OK in the window's error box.
class HeadlessApplication : public QCoreApplication {
public:
    HeadlessApplication(int& argc, char** argv) : QCoreApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
    std::function<void(const std::exception_ptr&)> onError;
};

struct HeadlessOptions {
    std::filesystem::path folder; // holds "widgets" and "selected.txt"
    ServerOptions server;
    bool requestLog = true;
    // Where the face's lines go (one call per line, without its end); stderr when empty.
    std::function<void(LogLevel level, const std::string& line)> print;
};

// Runs until SIGINT or SIGTERM (a close as the window's close box does: exit 0, or 1 when
// "selected.txt" cannot be written) or a failed listen (exit 1). SIGHUP reads "selected.txt"
// again and scans again, refused while a scan runs. `signalPipe` must catch SIGHUP.
int RunHeadless(HeadlessApplication& app, const HeadlessOptions& options,
                CloseOnSignals& signalPipe);

// Why a listen failed, in words that say what to do; "" when the error carries no cause.
std::string ListenFailureCause(const std::exception_ptr& error);

} // namespace tovimo
