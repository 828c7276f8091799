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

} // namespace tovimo
