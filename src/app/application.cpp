/*
 * Delivers events through a catch-all, so that an exception thrown by a handler ends in a message
 * box instead of unwinding through Qt's event loop. notify hands it to HandleError, which asks
 * through ShowMessage and calls Kill on Cancel; both are function objects that start out as the
 * static defaults. The modal box runs an event loop of its own, so notify can be entered again
 * while it is up, and showingError_ is what the nested calls share.
 */
#include "application.h"

#include "error.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tovimo {

TApplication::TApplication(int& argc, char** argv)
    : QApplication(argc, argv), ShowMessage(DefaultShowMessage), Kill(DefaultKill) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleError(std::current_exception());
        return false;
    }
}

void TApplication::HandleError(const std::exception_ptr& error) {
    if (showingError_) {
        return; // one box at a time: the user is already deciding
    }
    showingError_ = true;
    QMessageBox::StandardButton pressed = QMessageBox::Ok;
    // Nothing may escape here: it would leave notify's catch block for Qt, with showingError_
    // still set and later errors kept silent.
    try {
        pressed =
            ShowMessage(QMessageBox::Critical, QString::fromUtf8(kApplicationTitle),
                        ErrorBoxText(ErrorMessage(error)), QMessageBox::Ok | QMessageBox::Cancel);
    } catch (...) {
        pressed = QMessageBox::Ok; // the box itself failed: go on as after OK
    }
    showingError_ = false;
    if (pressed == QMessageBox::Cancel) {
        Kill(0);
    }
}

void TApplication::ShowServerFailed(uint16_t port, const std::string& cause) {
    ShowMessage(QMessageBox::Critical, QStringLiteral("Error"),
                ServerFailedText(port) + (cause.empty() ? "" : "\r\n" + cause), QMessageBox::Ok);
}

QMessageBox::StandardButton TApplication::DefaultShowMessage(QMessageBox::Icon icon,
                                                             const QString& title,
                                                             const std::string& text,
                                                             QMessageBox::StandardButtons buttons) {
    // The label shows line feeds; the CR LF pairs become one line break each.
    QMessageBox box(
        icon, title,
        QString::fromStdString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")),
        buttons);
    box.setTextFormat(Qt::PlainText);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void TApplication::DefaultKill(int status) {
    // _Exit runs no destructors and need not flush the streams, so buffered output is written
    // first.
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace tovimo
