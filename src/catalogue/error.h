#pragma once
#include <stdexcept>
#include <string>
#include <utility>

namespace tovimo {

// A failure that carries the system's own message, shown to the user or sent to a client as is.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // `reason`: why the system refused, in its own words ("Permission denied"). It stays out of
    // the message, whose text is fixed, and is told where there is room for it (stderr).
    Error(const std::string& message, std::string reason)
        : std::runtime_error(message), reason_(std::move(reason)) {}
    const std::string& Reason() const { return reason_; }

private:
    std::string reason_;
};

// The failures a request can meet, typed where they happen so that each face answers them in its
// own form; the message is the fixed text the window and the service port show.

// A row number outside the catalogue.
class RowOutOfRange : public Error {
public:
    RowOutOfRange(int col, int wireRow)
        : Error("Index Out of range Cell[Col=" + std::to_string(col) +
                " Row=" + std::to_string(wireRow) + "]"),
          row(wireRow) {}
    int row;
};

// A text that should have been a row number.
class InvalidInteger : public Error {
public:
    explicit InvalidInteger(const std::string& text)
        : Error("\"" + text + "\" is an invalid integer") {}
};

// A file that could not be opened; `fileText` names it as messages do.
class CannotOpen : public Error {
public:
    explicit CannotOpen(const std::string& fileText, std::string reason = {})
        : Error("Unable to open file \"" + fileText + "\"", std::move(reason)) {}
};

} // namespace tovimo
