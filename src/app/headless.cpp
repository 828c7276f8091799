/*
 * Runs the program without a window: it starts the core, its server and, when asked, the admin
 * page, and turns what happens into log lines. RunHeadlessProgram builds the parts in the order
 * their lifetimes need, and RunHeadless takes them through start-up, event loop and shutdown. A
 * listener that cannot be opened ends the run with status 1; a selection that cannot be read or a
 * scan that throws is logged and the run goes on. Signals are taken from the pipe by hand once
 * during start-up and through callbacks after that.
 */
#include "headless.h"

#include "app_texts.h"
#include "core.h"
#include "local_ip.h"
#include "request_log.h"
#include "service_manager.h"
#include "start_checks.h"
#include "stderr_log.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

namespace tovimo {

namespace {

// "widgets/sub/x.zip: no title: <why>", or for a path that cannot be kept in selected.txt
// "widgets/sub\x.zip: cannot be published: <why>" (the name as the file system has it, since the
// catalogue's form would name another package). Names come from files and archives: control
// bytes are escaped so that none can end the line early or forge another.
std::string PackageLine(const Catalogue::Row& row, bool problem) {
    std::string path = "widgets/" + row.fileName;
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string line =
        problem && row.problem
            ? "widgets/" + row.nativePath.generic_string() +
                  ": cannot be published: " + *row.problem
            : path + ": no title: " + (row.blank ? DescribeBlank(*row.blank) : "cannot be read");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : line) {
        // Unsigned, because bytes of 0x80 and more would be negative in a signed char and pass for
        // control bytes. They are copied as they are, which keeps UTF-8 names readable; a line
        // feed comes out as the four characters \x0a.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// The selection's entries that name none of the scanned packages (blank lines aside), each once,
// so that a newcomer whose guess at the file's form published nothing learns which lines missed.
std::string UnmatchedEntriesLine(const SelectionList& selection, const Catalogue& rows) {
    constexpr size_t kNamesShown = 3;
    // A SelectionList rather than a plain set, so that names are compared by the same rule as the
    // selection itself uses.
    SelectionList found;
    for (int row = 0; row < rows.Count(); ++row) {
        found.Append(rows.At(row).fileName);
    }
    SelectionList unmatched;
    std::string names;
    for (const std::string& entry : selection.Entries()) {
        if (entry.empty() || found.Contains(entry) || unmatched.Contains(entry)) {
            continue;
        }
        // Appended before the size is tested, so the first three entries are named and later ones
        // only counted. With five misses a, b, c, d and e the line ends in "5 entries match no
        // package: a, b, c and 2 more".
        unmatched.Append(entry);
        if (unmatched.Entries().size() <= kNamesShown) {
            names += (names.empty() ? "" : ", ") + EscapeForLog(entry, true);
        }
    }
    const size_t count = unmatched.Entries().size();
    if (count == 0) {
        return {};
    }
    std::string line = "selected.txt: " + std::to_string(count) +
                       (count == 1 ? " entry matches" : " entries match") + " no package: " + names;
    if (count > kNamesShown) {
        line += " and " + std::to_string(count - kNamesShown) + " more";
    }
    return line;
}

} // namespace

// Exceptions are stopped here because they must not pass through Qt's event loop. The event then
// counts as not handled, and the loop goes on.
bool HeadlessApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QCoreApplication::notify(receiver, event);
    } catch (...) {
        if (onError) {
            onError(std::current_exception());
        }
        return false;
    }
}

// ListenError is caught first to get at its code; comparing that with std::errc matches the
// system's own numbers, such as EACCES and EADDRINUSE. An exception of unknown type gives an empty
// text, and RunHeadless then leaves out the colon and the cause.
std::string ListenFailureCause(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ListenError& e) {
        if (e.code() == std::errc::permission_denied) {
            return "permission denied: ports below 1024 need root or cap_net_bind_service";
        }
        if (e.code() == std::errc::address_in_use) {
            return "address already in use";
        }
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

// Null when the page could not be opened, with the reason already logged, so the caller has only
// to end the run. The page's warnings go through a copy of `print`, which therefore need not
// outlive this call.
std::unique_ptr<AdminFace> OpenAdminFace(Core& core, const AdminOptions& options,
                                         const LogFunction& print) {
    auto admin = std::make_unique<AdminFace>(
        core, options, [print](const std::string& line) { print(LogLevel::Warning, line); });
    try {
        admin->Start();
    } catch (...) {
        print(LogLevel::Error,
              "admin page not opened: " + ListenFailureCause(std::current_exception()));
        return nullptr;
    }
    print(LogLevel::Info, admin->StartLine());
    print(LogLevel::Info, admin->SignInLine());
    return admin;
}

// The connections last as long as the core, so each lambda holds its own copy of `print`.
void ReportReloads(Core& core, const LogFunction& print) {
    QObject::connect(&core, &Core::reloadQueued,
                     [print] { print(LogLevel::Info, "reload queued: a scan is under way"); });
    QObject::connect(&core, &Core::reloadStarted, [print] {
        print(LogLevel::Info, "reload: reading selected.txt again and rescanning");
    });
    QObject::connect(&core, &Core::reloadFinished,
                     [print] { print(LogLevel::Info, "reload done"); });
    QObject::connect(&core, &Core::selectionEdited, [print] {
        print(LogLevel::Info, "selected.txt was changed by another program: applying it");
    });
    QObject::connect(&core, &Core::selectionUnreadable, [print](const std::string& message) {
        print(LogLevel::Error, message + "; the old selection is kept");
    });
}

// Has to be called before the Core is made, since the core takes its server options at
// construction. Without a request log the options pass through unchanged.
ServerOptions HeadlessServerOptions(const HeadlessOptions& options) {
    ServerOptions server = options.server;
    if (options.requestLog) {
        const auto print = options.print ? options.print : std::function(LogLine);
        server.requestLog = [print](const RequestLogEntry& entry) {
            print(LogLevel::Info, FormatRequestLog(entry));
        };
    }
    return server;
}

// The order matters: reporting is connected before the core does any work, the server listens
// before the scan starts, and the signal callbacks are set only once nothing can return early any
// more. The caller keeps `app`, `core` and `signalPipe` alive throughout.
int RunHeadless(HeadlessApplication& app, Core& core, const HeadlessOptions& options,
                CloseOnSignals& signalPipe) {
    const auto print = options.print ? options.print : std::function(LogLine);
    app.onError = [print](const std::exception_ptr& error) {
        print(LogLevel::Error, ErrorMessageWithReason(error));
    };

    QObject::connect(&core, &Core::countsChanged, [&core, print](int packages, int selected) {
        const std::string counts =
            std::to_string(packages) + " widgets found, " + std::to_string(selected) + " published";
        print(LogLevel::Info, counts);
        // A scan cut short by the close has not seen every package.
        if (!core.EndRequested()) {
            const std::string unmatched = UnmatchedEntriesLine(core.Selection(), core.Widgets());
            if (!unmatched.empty()) {
                print(LogLevel::Warning, unmatched);
            }
        }
        service_manager::Status(counts);
    });
    QObject::connect(&core, &Core::packageProblem, [&core, print](int row) {
        print(LogLevel::Warning, PackageLine(core.Widgets().At(row), true));
    });
    QObject::connect(&core, &Core::packageBlank, [&core, print](int row) {
        print(LogLevel::Warning, PackageLine(core.Widgets().At(row), false));
    });

    // A close as the window's close box does: the selection written, then the end.
    int status = 0;
    // Used both directly during start-up and as the signal callback. It changes `status` by
    // reference, because exit() has no effect while no event loop runs and the start-up path has
    // to return the value itself.
    const auto close = [&] {
        service_manager::Stopping();
        try {
            core.Close();
        } catch (...) {
            print(LogLevel::Error, ErrorMessageWithReason(std::current_exception()));
            status = 1; // the old file is still whole
        }
        QCoreApplication::exit(status);
    };

    print(LogLevel::Info, "folder: " + EscapeForLog(options.folder.string()));
    try {
        core.Create();
    } catch (...) {
        print(LogLevel::Error,
              ErrorMessageWithReason(std::current_exception())); // goes on with an empty selection
    }
    for (const std::string& problem : StartUpProblems(core.SelectionFile(), core.WidgetsDir())) {
        print(LogLevel::Error, problem); // and serves all the same
    }
    // No callback is set yet, so a SIGINT or SIGTERM from the start-up is asked for here, before a
    // port is opened. One that comes later waits in the pipe until the event loop runs.
    if (signalPipe.TakePending()) {
        close();
        return status;
    }
    try {
        core.StartServer();
    } catch (...) {
        const std::string cause = ListenFailureCause(std::current_exception());
        const std::string text = ServerFailedText(options.server.port);
        print(LogLevel::Error, cause.empty() ? text : text + ": " + cause);
        return 1;
    }
    std::string others;
    for (const std::string& address : ListenAddresses()) {
        // A colon marks an IPv6 address, which is listed only if the server listens on IPv6. The
        // server's own address is left out, as the line already begins with it.
        const bool v6 = address.find(':') != std::string::npos;
        if (address != core.ServerAddress() && (!v6 || core.Server().ListensOnIPv6())) {
            others += (others.empty() ? "" : ", ") + UrlHost(address);
        }
    }
    print(LogLevel::Info, "serving on http://" + core.ServerAddressForClients() +
                              "/widgetlist.xml" +
                              (others.empty() ? "" : "; also listening on " + others));
    std::unique_ptr<AdminFace> admin; // goes before the core is destroyed
    if (options.admin) {
        admin = OpenAdminFace(core, *options.admin, print);
        if (!admin) {
            return 1;
        }
    }

    signalPipe.Watch(close);
    ReportReloads(core, print);
    // A reload, from its start to the end of its scan, is what systemd waits for.
    QObject::connect(&core, &Core::reloadStarted, [] { service_manager::Reloading(); });
    QObject::connect(&core, &Core::reloadFinished, [] { service_manager::Ready(); });
    signalPipe.WatchReload([&] { core.Reload(); });
    // Both callbacks refer to locals of this function, while the pipe belongs to the caller and
    // lives on. Declared after those locals, this is destroyed before them, so no callback is left
    // pointing at them on any way out.
    struct Unwatch {
        CloseOnSignals& signalPipe;
        ~Unwatch() {
            signalPipe.Watch(nullptr);
            signalPipe.WatchReload(nullptr);
        }
    } unwatch{signalPipe};

    try {
        // Does not wait for the packages, so readiness is reported below while the scan may still
        // be running. If it throws, the server stays up.
        core.ScanWidgets(); // goes on in the event loop
    } catch (...) {
        print(LogLevel::Error, ErrorMessageWithReason(std::current_exception()));
    }
    service_manager::Ready();
    const int loopStatus = QCoreApplication::exec();
    admin.reset();
    core.Destroy();
    app.onError = nullptr;
    // A close that failed to write the selection gives 1 through exit(); a loop ended with another
    // nonzero status keeps that one.
    return loopStatus != 0 ? loopStatus : status;
}

namespace {

// The folder of the executable as the file system names it: its bytes need not be UTF-8.
std::filesystem::path ExecutableFolder() {
#ifdef __linux__
    std::error_code ec;
    // The link gives the path's raw bytes, while applicationDirPath() passes through a QString.
    // The latter is used only when the link cannot be read, for instance without /proc.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        return exe.parent_path();
    }
#endif
    const QString text = QCoreApplication::applicationDirPath();
#ifdef _WIN32
    return std::filesystem::path(text.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(text).toStdString());
#endif
}

} // namespace

void NameApplication() {
    QCoreApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(kApplicationVersion));
}

// The argument of value_or is worked out even when a folder was given, and ExecutableFolder may
// ask Qt for the path, so the application object should exist by now.
std::filesystem::path ProgramFolder(const CommandLine& commandLine) {
    return commandLine.folder.value_or(ExecutableFolder());
}

std::optional<AdminOptions> AdminOptionsOf(const CommandLine& commandLine,
                                           const std::filesystem::path& folder) {
    if (!commandLine.admin) {
        return std::nullopt;
    }
    // Filled by position: the order here must follow that of the fields in AdminOptions.
    return AdminOptions{commandLine.admin->address, commandLine.admin->port,
                        commandLine.adminHosts,     folder,
                        commandLine.adminProxies,   commandLine.maxUpload};
}

int RunHeadlessProgram(int argc, char** argv, const CommandLine& commandLine) {
    NameApplication();
    ServerOptions server;
    server.port = commandLine.port;
    CloseOnSignals signalPipe(true); // from the start, so an early signal is not lost
    HeadlessApplication app(argc, argv);
    const std::filesystem::path folder = ProgramFolder(commandLine);
    // The empty braces leave `print` unset, which makes LogLine the printer for both the request
    // log and the run.
    const HeadlessOptions options{
        folder, server, !commandLine.quiet, {}, AdminOptionsOf(commandLine, folder)};
    // Made last and so destroyed first, while the application object still exists. The pipe goes
    // after both, its notifier having been removed when RunHeadless returned.
    Core core(folder, HeadlessServerOptions(options));
    return RunHeadless(app, core, options, signalPipe);
}

} // namespace tovimo
