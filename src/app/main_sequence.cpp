#include "main_sequence.h"

#include "app_icon.h"
#include "core.h"
#include "frm_main.h"
#include "headless.h"
#include "start_checks.h"
#include "stderr_log.h"

#include <QDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#ifdef __linux__
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tovimo {

namespace {

// Whether Qt can show a window here. Asked before any application object exists, because Qt
// ends the process when its platform plugin cannot start; the plugin is tried in a child.
bool DisplayAvailable([[maybe_unused]] char* programName) {
#ifdef __linux__
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return true; // cannot ask: Qt tries for itself
    }
    if (child == 0) {
        // Qt's own complaint is not for the user: the parent says what it means.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        // A plugin that cannot start ends the child at once, before Qt's abort and its core dump.
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString&) {
            if (type == QtFatalMsg) {
                ::_exit(1);
            }
        });
        int argc = 1;
        char* argv[] = {programName, nullptr};
        QGuiApplication probe(argc, argv);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return true;
        }
    }
    // Ended by a signal sent to the whole group (Ctrl-C): the parent has it too.
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
           (WIFSIGNALED(status) && WTERMSIG(status) != SIGABRT);
#else
    return true;
#endif
}

// Takes down every modal box as its OK would, so that the code that opened it goes on.
void DismissModalBoxes() {
    while (QWidget* modal = QApplication::activeModalWidget()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->done(QMessageBox::Ok);
        } else {
            modal->close();
        }
        if (QApplication::activeModalWidget() == modal) {
            return; // it would not go: leave it
        }
    }
}

// Closes the window once no modal box is up any more (a dismissed box's loop unwinds first).
void CloseWhenNoBox(const QPointer<TFrmMain>& window) {
    QTimer::singleShot(0, [window] {
        if (window == nullptr) {
            return;
        }
        if (QApplication::activeModalWidget() != nullptr) {
            CloseWhenNoBox(window);
            return;
        }
        window->close();
    });
}

} // namespace

int MainSequence(TApplication& app, const std::filesystem::path& exeDir,
                 ServerOptions serverOptions, CloseOnSignals* closer,
                 const std::optional<AdminOptions>& admin) {
    // A signal closes the program as the window's close box does, at every moment: a modal box
    // goes first; before the window is up the close happens as soon as start-up can take it;
    // during the server's "Error" dialog it only takes the dialog down, which ends the program.
    bool signalled = false;
    QPointer<TFrmMain> shownWindow;
    if (closer != nullptr) {
        closer->Watch([&signalled, &shownWindow] {
            signalled = true;
            DismissModalBoxes();
            if (shownWindow != nullptr) {
                CloseWhenNoBox(shownWindow);
            }
        });
    }
    struct Unwatch {
        CloseOnSignals* closer;
        ~Unwatch() {
            if (closer != nullptr) {
                closer->Watch(nullptr);
            }
        }
    } unwatch{closer};
    const auto closeRequested = [&] {
        if (closer != nullptr && closer->TakePending()) {
            signalled = true;
        }
        return signalled;
    };

    // The application owns the core; the window and the admin page are faces of it, and go
    // before it.
    Core core(exeDir, serverOptions);
    TFrmMain FrmMain(core); // FormCreate runs as its last part
    for (const std::string& problem : StartUpProblems(core.SelectionFile(), core.WidgetsDir())) {
        LogLine(LogLevel::Error, problem);
    }
    if (closeRequested() && FrmMain.close()) {
        return 0;
    }
    try {
        FrmMain.Core().StartServer();
    } catch (...) {
        // Said on stderr too, for a start from a terminal or under a service manager.
        const std::string cause = ListenFailureCause(std::current_exception());
        const std::string text = ServerFailedText(serverOptions.port);
        LogLine(LogLevel::Error, cause.empty() ? text : text + ": " + cause);
        app.ShowServerFailed(serverOptions.port, cause);
        return 1; // never shown, never closed: FormDestroy only
    }
    // The window is the main face: an admin page that cannot open is told, not fatal.
    const std::unique_ptr<AdminFace> adminFace =
        admin ? OpenAdminFace(core, *admin, LogLine) : nullptr;
    if (closeRequested() && FrmMain.close()) {
        return 0;
    }
    shownWindow = &FrmMain;
    FrmMain.show();
    try {
        FrmMain.ScanWidgets(); // goes on in the event loop
    } catch (...) {
        app.HandleError(std::current_exception());
    }
    // SIGHUP is the same reload as the service's; one that came earlier waits for the first
    // scan like any other.
    struct UnwatchReload {
        CloseOnSignals* closer;
        ~UnwatchReload() {
            if (closer != nullptr) {
                closer->WatchReload(nullptr);
            }
        }
    } unwatchReload{closer};
    ReportReloads(core, LogLine);
    if (closer != nullptr) {
        closer->WatchReload([&core] { core.Reload(); });
    }
    FrmMain.raise();
    FrmMain.activateWindow();
    QApplication::exec();
    return 0;
}

int RunTovimoWidgets(int argc, char** argv, const CommandLine& commandLine) {
    NameApplication();
    bool headless = commandLine.headless;
    if (!headless && !DisplayAvailable(argc > 0 ? argv[0] : nullptr)) {
        LogLine(LogLevel::Warning, "no display: running headless; use --headless to say so");
        headless = true;
    }
    if (headless) {
        return RunHeadlessProgram(argc, argv, commandLine);
    }
    ServerOptions server;
    server.port = commandLine.port;
    const std::filesystem::path folder = ProgramFolder(commandLine);
    QGuiApplication::setDesktopFileName(QStringLiteral("tovimo-widgets"));
    CloseOnSignals closer(true); // from the start, so an early signal is not lost
    TApplication app(argc, argv);
    QApplication::setWindowIcon(AppIcon());
    return MainSequence(app, folder, server, &closer, AdminOptionsOf(commandLine, folder));
}

} // namespace tovimo
