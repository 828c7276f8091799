#include "main_sequence.h"

#include "app_icon.h"
#include "frm_main.h"
#include "headless.h"
#include "stderr_log.h"

#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <system_error>

namespace tovimo {

namespace {

// The folder of the executable as the file system names it: its bytes need not be UTF-8.
std::filesystem::path ExecutableFolder() {
#ifdef __linux__
    std::error_code ec;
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
                 ServerOptions serverOptions, CloseOnSignals* closer) {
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

    TFrmMain FrmMain(exeDir, serverOptions); // FormCreate runs as its last part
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
    FrmMain.raise();
    FrmMain.activateWindow();
    QApplication::exec();
    return 0;
}

int RunTovimoWidgets(int argc, char** argv, const CommandLine& commandLine) {
    QCoreApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(kApplicationVersion));
    // Broken pictures in packages are an expected input, not news for the terminal.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio*=false"));
    ServerOptions server;
    server.port = commandLine.port;
    const auto folder = commandLine.folder.value_or(ExecutableFolder());
    if (commandLine.headless) {
        CloseOnSignals signalPipe(true); // from the start, so an early signal is not lost
        HeadlessApplication app(argc, argv);
        return RunHeadless(app, {folder, server, !commandLine.quiet, {}}, signalPipe);
    }
    QGuiApplication::setDesktopFileName(QStringLiteral("tovimo-widgets"));
    CloseOnSignals closer; // from the start, so an early signal is not lost
    TApplication app(argc, argv);
    QApplication::setWindowIcon(AppIcon());
    return MainSequence(app, folder, server, &closer);
}

} // namespace tovimo
