#pragma once
// The program without a window: the core under a plain QCoreApplication (no platform plugin),
// telling on stderr what it does, for a machine without a screen or a service manager.

#include "admin_face.h"
#include "close_on_signals.h"
#include "command_line.h"
#include "http_server.h"
#include "stderr_log.h"

#include <QCoreApplication>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovimo {

class Core;

// The application object without a window. An error that escapes an event handler is printed by
// `onError` and the program goes on, as after OK in the window's error box.
class HeadlessApplication : public QCoreApplication {
public:
    HeadlessApplication(int& argc, char** argv) : QCoreApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
    std::function<void(const std::exception_ptr&)> onError;
};

// Takes one line, without its end.
using LogFunction = std::function<void(LogLevel level, const std::string& line)>;

struct HeadlessOptions {
    std::filesystem::path folder; // holds "widgets" and "selected.txt"
    ServerOptions server;
    bool requestLog = true;
    // Where the face's lines go (one call per line, without its end); stderr when empty.
    LogFunction print;
    std::optional<AdminOptions> admin; // the admin page, when asked for
};

class Core;

// The server options of the core this face runs over: with its request log.
ServerOptions HeadlessServerOptions(const HeadlessOptions& options);

// Runs `core` (made for options.folder with HeadlessServerOptions) until SIGINT or SIGTERM (a close
// as the window's close box does: exit 0, or 1 when "selected.txt" cannot be written) or a failed
// listen (exit 1). SIGHUP reloads: "selected.txt" read again and a new scan, after the scan
// under way if there is one. `signalPipe` must catch SIGHUP.
int RunHeadless(HeadlessApplication& app, Core& core, const HeadlessOptions& options,
                CloseOnSignals& signalPipe);

// Tells through `print` what becomes of reloads (SIGHUP's, and edits of "selected.txt" by
// someone else): waiting for a scan, begun, and a file that could not be read again. Both faces
// say it: the window's on stderr.
void ReportReloads(Core& core, const LogFunction& print);

// Opens the admin page over `core` and says so through `print` (its own warnings too). When it
// cannot listen, says why and returns none.
std::unique_ptr<AdminFace> OpenAdminFace(Core& core, const AdminOptions& options,
                                         const LogFunction& print);

// Why a listen failed, in words that say what to do; "" when the error carries no cause.
std::string ListenFailureCause(const std::exception_ptr& error);

// What both builds start with: the application's name and version, the folder that holds
// "widgets" and "selected.txt" (--folder, else the executable's own), the admin page's options.
void NameApplication();
std::filesystem::path ProgramFolder(const CommandLine& commandLine);
std::optional<AdminOptions> AdminOptionsOf(const CommandLine& commandLine,
                                           const std::filesystem::path& folder);

// The whole program without a window, as --headless runs it; gives the exit status.
int RunHeadlessProgram(int argc, char** argv, const CommandLine& commandLine);

} // namespace tovimo
