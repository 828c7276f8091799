#pragma once
// The program's fixed texts and the messages of escaped errors: shared by the window build and
// the build without a display, so QtCore at most.

#include <cstdint>
#include <exception>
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

} // namespace tovimo
