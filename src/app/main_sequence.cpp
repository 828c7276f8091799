#include "main_sequence.h"

#include "app_icon.h"
#include "frm_main.h"

#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>

namespace tovimo {

namespace {

std::filesystem::path PathOf(const QString& text) {
#ifdef _WIN32
    return std::filesystem::path(text.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(text).toStdString());
#endif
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

int RunTovimoWidgets(int argc, char** argv) {
    QCoreApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(kApplicationVersion));
    QGuiApplication::setDesktopFileName(QStringLiteral("tovimo-widgets"));
    // Broken pictures in packages are an expected input, not news for the terminal.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio*=false"));
    CloseOnSignals closer; // from the start, so an early signal is not lost
    TApplication app(argc, argv);
    QApplication::setWindowIcon(AppIcon());
    return MainSequence(app, PathOf(QCoreApplication::applicationDirPath()), {}, &closer);
}

} // namespace tovimo
