#include "headless.h"

#include "application.h"
#include "core.h"
#include "local_ip.h"
#include "request_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

namespace tovimo {

namespace {

void PrintToStderr(const std::string& line) {
    // One write per line, so lines of connection threads never interleave.
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string UrlHost(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// "widgets/sub/x.zip: no title: <why>". Names come from files and archives: control bytes are
// escaped so that none can end the line early or forge another.
std::string BlankPackageLine(const Catalogue::Row& row) {
    std::string path = "widgets/" + row.fileName;
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string line =
        path + ": no title: " + (row.blank ? DescribeBlank(*row.blank) : "cannot be read");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : line) {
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

void ReportReloads(Core& core, const std::function<void(const std::string&)>& print) {
    QObject::connect(&core, &Core::reloadQueued,
                     [print] { print("reload queued: a scan is under way"); });
    QObject::connect(&core, &Core::reloadStarted,
                     [print] { print("reload: reading selected.txt again and rescanning"); });
    QObject::connect(&core, &Core::reloadFinished, [print] { print("reload done"); });
    QObject::connect(&core, &Core::selectionEdited, [print] {
        print("selected.txt was changed by another program: applying it");
    });
    QObject::connect(&core, &Core::selectionUnreadable, [print](const std::string& message) {
        print(message + "; the old selection is kept");
    });
}

ServerOptions HeadlessServerOptions(const HeadlessOptions& options) {
    ServerOptions server = options.server;
    if (options.requestLog) {
        const auto print = options.print ? options.print : std::function(PrintToStderr);
        server.requestLog = [print](const RequestLogEntry& entry) {
            print(FormatRequestLog(entry));
        };
    }
    return server;
}

int RunHeadless(HeadlessApplication& app, Core& core, const HeadlessOptions& options,
                CloseOnSignals& signalPipe) {
    const auto print = options.print ? options.print : std::function(PrintToStderr);
    app.onError = [print](const std::exception_ptr& error) { print(ErrorMessage(error)); };

    QObject::connect(&core, &Core::countsChanged, [print](int packages, int selected) {
        print(std::to_string(packages) + " widgets found, " + std::to_string(selected) +
              " published");
    });
    QObject::connect(&core, &Core::packageBlank,
                     [&core, print](int row) { print(BlankPackageLine(core.Widgets().At(row))); });

    // A close as the window's close box does: the selection written, then the end.
    int status = 0;
    const auto close = [&] {
        try {
            core.Close();
        } catch (...) {
            print(ErrorMessage(std::current_exception()));
            status = 1; // the old file is still whole
        }
        QCoreApplication::exit(status);
    };

    print("folder: " + options.folder.string());
    try {
        core.Create();
    } catch (...) {
        print(ErrorMessage(std::current_exception())); // goes on with an empty selection
    }
    if (signalPipe.TakePending()) {
        close();
        return status;
    }
    try {
        core.StartServer();
    } catch (...) {
        const std::string cause = ListenFailureCause(std::current_exception());
        print(std::string(kServerFailedText) + (cause.empty() ? "" : ": " + cause));
        return 1;
    }
    std::string others;
    for (const std::string& address : ListenAddresses()) {
        const bool v6 = address.find(':') != std::string::npos;
        if (address != core.ServerAddress() && (!v6 || core.Server().ListensOnIPv6())) {
            others += (others.empty() ? "" : ", ") + UrlHost(address);
        }
    }
    print("serving on http://" + core.ServerAddressForClients() + "/widgetlist.xml" +
          (others.empty() ? "" : "; also listening on " + others));
    std::unique_ptr<AdminFace> admin; // goes before the core is destroyed
    if (options.admin) {
        admin = std::make_unique<AdminFace>(core, *options.admin, print);
        try {
            admin->Start();
        } catch (...) {
            print("admin page not opened: " + ListenFailureCause(std::current_exception()));
            return 1;
        }
        print(admin->StartLine());
    }

    signalPipe.Watch(close);
    ReportReloads(core, print);
    signalPipe.WatchReload([&] { core.Reload(); });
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
        print(ErrorMessage(std::current_exception()));
    }
    const int loopStatus = QCoreApplication::exec();
    admin.reset();
    core.Destroy();
    app.onError = nullptr;
    return loopStatus != 0 ? loopStatus : status;
}

} // namespace tovimo
