#include "headless.h"

#include "application.h"
#include "core.h"
#include "local_ip.h"
#include "request_log.h"
#include "service_manager.h"
#include "stderr_log.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace tovimo {

namespace {

std::string UrlHost(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// The selection's entries that name none of the scanned packages (blank lines aside), each once,
// so that a newcomer whose guess at the file's form published nothing learns which lines missed.
std::string UnmatchedEntriesLine(const SelectionList& selection, const Catalogue& rows) {
    constexpr size_t kNamesShown = 3;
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

int RunHeadless(HeadlessApplication& app, const HeadlessOptions& options,
                CloseOnSignals& signalPipe) {
    const auto print = options.print ? options.print : std::function(LogLine);
    app.onError = [print](const std::exception_ptr& error) {
        print(LogLevel::Error, ErrorMessage(error));
    };

    ServerOptions server = options.server;
    if (options.requestLog) {
        server.requestLog = [print](const RequestLogEntry& entry) {
            print(LogLevel::Info, FormatRequestLog(entry));
        };
    }
    Core core(options.folder, server);
    bool reloading = false; // told to the service manager, until the reload's scan ends
    QObject::connect(&core, &Core::countsChanged, [&, print](int packages, int selected) {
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
        if (reloading) {
            reloading = false;
            service_manager::Ready();
        }
    });

    // A close as the window's close box does: the selection written, then the end.
    int status = 0;
    const auto close = [&] {
        service_manager::Stopping();
        try {
            core.Close();
        } catch (...) {
            print(LogLevel::Error, ErrorMessage(std::current_exception()));
            status = 1; // the old file is still whole
        }
        QCoreApplication::exit(status);
    };

    print(LogLevel::Info, "folder: " + EscapeForLog(options.folder.string()));
    try {
        core.Create();
    } catch (...) {
        print(LogLevel::Error,
              ErrorMessage(std::current_exception())); // goes on with an empty selection
    }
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
        const bool v6 = address.find(':') != std::string::npos;
        if (address != core.ServerAddress() && (!v6 || core.Server().ListensOnIPv6())) {
            others += (others.empty() ? "" : ", ") + UrlHost(address);
        }
    }
    print(LogLevel::Info, "serving on http://" + core.ServerAddressForClients() +
                              "/widgetlist.xml" +
                              (others.empty() ? "" : "; also listening on " + others));

    signalPipe.Watch(close);
    signalPipe.WatchReload([&] {
        if (core.Scanning()) {
            print(LogLevel::Warning, "refresh refused: a scan is under way");
            return;
        }
        service_manager::Reloading();
        try {
            reloading = core.Reload();
        } catch (...) {
            print(LogLevel::Error, ErrorMessage(std::current_exception()));
        }
        if (!reloading) {
            service_manager::Ready(); // nothing to wait for
        }
    });
    struct Unwatch {
        CloseOnSignals& signalPipe;
        ~Unwatch() {
            signalPipe.Watch(nullptr);
            signalPipe.WatchReload(nullptr);
        }
    } unwatch{signalPipe};

    try {
        core.ScanWidgets(); // goes on in the event loop
    } catch (...) {
        print(LogLevel::Error, ErrorMessage(std::current_exception()));
    }
    service_manager::Ready();
    const int loopStatus = QCoreApplication::exec();
    core.Destroy();
    app.onError = nullptr;
    return loopStatus != 0 ? loopStatus : status;
}

} // namespace tovimo
