/*
 * Puts together the wording of error boxes and log lines, keeping no state; a stored exception is
 * read by throwing it again and catching it by type.
 */
#include "app_texts.h"

#include "error.h"

namespace tovimo {

std::string ErrorBoxText(std::string_view message) {
    std::string text(message);
    if (!text.empty() && text.back() != '.') {
        text += '.';
    }
    text +=
        "\r\n\r\nPress OK to ignore and risk data corruption.\r\nPress Cancel to kill the program.";
    return text;
}

std::string ServerFailedText(uint16_t port) {
    const std::string named = port == 0 ? "80" : std::to_string(port);
    return "HTTP server has failed to start. Check if another app is using port " + named +
           " already and stop it (for example Skype)";
}

// `error` must hold an exception, since rethrowing a null pointer is undefined.
std::string ErrorMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

std::string ErrorMessageWithReason(const std::exception_ptr& error) {
    std::string text = ErrorMessage(error);
    try {
        // ErrorMessage gives only the message, so a second throw is needed to reach the reason an
        // Error carries.
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (!e.Reason().empty()) {
            text += ": " + e.Reason();
        }
    } catch (...) {
    }
    return text;
}

} // namespace tovimo
