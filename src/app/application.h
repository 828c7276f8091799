#pragma once
// The application object: the one place where an error that escaped a handler is caught and
// shown in the general error box.

#include <QApplication>
#include <QMessageBox>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace tovimo {

// The application title: the name of the application and the title of the general error box.
inline constexpr const char* kApplicationTitle = "Tovimo Widgets";
inline constexpr const char* kApplicationVersion = TOVIMO_VERSION;

// The fixed text of a start that failed: it names the port when that is not 80 (nor 0, the tests'
// "any free port", which no one can be using).
std::string ServerFailedText(uint16_t port);

// The general error box's text for an error message: the message with a full stop unless it is
// empty or already ends with one, a blank line, then the two choices, lines ending in CR LF.
std::string ErrorBoxText(std::string_view message);

// The message an escaped error carries.
std::string ErrorMessage(const std::exception_ptr& error);
// The same, then the system's reason when the error carries one: the form for stderr.
std::string ErrorMessageWithReason(const std::exception_ptr& error);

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
