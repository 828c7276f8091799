#pragma once
// The application object: the one place where an error that escaped a handler is caught and
// shown in the general error box.

#include "app_texts.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace tovimo {

class TApplication : public QApplication {
public:
    // Shows a modal message box and gives the button that closed it. `text` uses CR LF line
    // ends. Tests replace it.
    using MessageBoxFunction = std::function<QMessageBox::StandardButton(
        QMessageBox::Icon icon, const QString& title, const std::string& text,
        QMessageBox::StandardButtons buttons)>;
    // Ends the process at once with the given status. Tests replace it.
    using KillFunction = std::function<void(int status)>;

    TApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The general error box. OK abandons the action that failed and goes on; Cancel ends the
    // program at once with status 0, without closing the window. While the box is up, further
    // errors are not shown.
    void HandleError(const std::exception_ptr& error);
    // The "Error" dialog of a server that could not be switched on: the fixed text, then the
    // cause on a line of its own when there is one.
    void ShowServerFailed(uint16_t port, const std::string& cause);

    MessageBoxFunction ShowMessage;
    KillFunction Kill;

    static QMessageBox::StandardButton DefaultShowMessage(QMessageBox::Icon icon,
                                                          const QString& title,
                                                          const std::string& text,
                                                          QMessageBox::StandardButtons buttons);
    [[noreturn]] static void DefaultKill(int status);

private:
    bool showingError_ = false;
};

} // namespace tovimo
