#pragma once
#include <stdexcept>
#include <string>

namespace tovimo {

// A failure that carries the system's own message, shown to the user or sent to a client as is.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace tovimo
