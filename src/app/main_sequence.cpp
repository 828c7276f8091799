#include "main_sequence.h"

#include "app_icon.h"
#include "frm_main.h"

#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <cstdio>

namespace tovimo {

namespace {

std::filesystem::path PathOf(const QString& text) {
#ifdef _WIN32
    return std::filesystem::path(text.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(text).toStdString());
#endif
}

// Without a screen nobody can answer a box: its text goes to stderr and it counts as OK. A
// server that failed to start makes the exit status 1, so a service manager sees the failure.
void AnswerBoxesOnStderr(TApplication& app, int& status) {
    app.ShowMessage = [&status](QMessageBox::Icon, const QString& title, const std::string& text,
                                QMessageBox::StandardButtons) {
        std::string line; // one line per box
        for (const char c : text) {
            if (c != '\r') {
                line += c == '\n' ? ' ' : c;
            }
        }
        std::fprintf(stderr, "%s: %s\n", title.toUtf8().constData(), line.c_str());
        std::fflush(stderr);
        if (text == kServerFailedText) {
            status = 1;
        }
        return QMessageBox::Ok;
    };
}

} // namespace

int MainSequence(TApplication& app, const std::filesystem::path& exeDir,
                 ServerOptions serverOptions, CloseOnSignals* closer) {
    TFrmMain FrmMain(exeDir, serverOptions); // FormCreate runs as its last part
    try {
        FrmMain.IdHTTPServer1.Start(FrmMain.WidgetsDir, FrmMain.WidgetsDirPath);
    } catch (...) {
        app.ShowServerFailed();
        return 0; // never shown, never closed: FormDestroy only
    }
    if (closer != nullptr) {
        closer->Watch(FrmMain);
    }
    FrmMain.show();
    try {
        FrmMain.ScanWidgets();
    } catch (...) {
        app.HandleError(std::current_exception());
    }
    if (!FrmMain.EndRequested()) {
        FrmMain.raise();
        FrmMain.activateWindow();
        QApplication::exec();
    }
    return 0;
}

int RunTovimoWidgets(int argc, char** argv, const CommandLine& commandLine) {
    QCoreApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(kApplicationVersion));
    QGuiApplication::setDesktopFileName(QStringLiteral("tovimo-widgets"));
    // Broken pictures in packages are an expected input, not news for the terminal.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio*=false"));
    CloseOnSignals closer; // from the start, so an early signal is not lost
    TApplication app(argc, argv);
    QApplication::setWindowIcon(AppIcon());
    int status = 0;
    if (commandLine.headless) {
        AnswerBoxesOnStderr(app, status);
    }
    ServerOptions server;
    server.port = commandLine.port;
    const auto folder = commandLine.folder.value_or(PathOf(QCoreApplication::applicationDirPath()));
    const int sequenceStatus = MainSequence(app, folder, server, &closer);
    return sequenceStatus != 0 ? sequenceStatus : status;
}

} // namespace tovimo
