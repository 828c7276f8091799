#pragma once
#include <stdexcept>
#include <string>

namespace tovimo {

// A failure that carries the system's own message, shown to the user or sent to a client as is.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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
    explicit CannotOpen(const std::string& fileText)
        : Error("Unable to open file \"" + fileText + "\"") {}
};

} // namespace tovimo
