#pragma once
// The seam between the connection code and what a listener serves: a parsed request in, an
// answer out. The widget list and the admin page are two handlers over the same connections.

#include "request_handler.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovimo {

inline constexpr uint64_t kBodyLimit = 1u << 20; // the service port's bound on a request body

using Clock = std::chrono::steady_clock;

// What a listener keeps of a request and how much of it it takes.
struct ListenerLimits {
    uint64_t bodyLimit = kBodyLimit; // a larger request body is refused with 413
    // Header fields, body and the client's address are kept for the handler. Off for the widget
    // list, which needs none of them and serves the most requests.
    bool fullRequests = false;
    size_t maxConnections = 0; // beyond: refused with 503 at once; 0: no cap
    // Connections one client address may hold at once, so that no one address takes every
    // slot; beyond: refused with 503 at once. 0: no share.
    size_t maxPerAddress = 0;
};

struct Request {
    std::string method; // as sent
    std::string target; // as sent
    std::string path;   // decoded, query dropped (RequestPath)
    std::string local;  // the local address the client reached
    // Only with ListenerLimits::fullRequests:
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::string peer; // the client's address
    // Whether the client has closed the connection, asked without waiting; none: never known.
    // For a handler that waits long before it answers.
    std::function<bool()> clientGone;

    // The first field of that name (letter case ignored), or nothing.
    std::optional<std::string_view> Field(std::string_view name) const;
};

// Takes a request body in pieces as they arrive, so that a large one is never held in memory.
// Destroyed without Finish (the client went, a limit or deadline passed) it undoes what it did.
class BodySink {
public:
    virtual ~BodySink() = default;
    // The next piece; what it throws ends the request, answered by Handler::Failed.
    virtual void Write(std::string_view bytes) = 0;
    // The whole body has arrived: fills the answer, as Handle would. What it throws goes to
    // Handler::Failed.
    virtual void Finish(const Request& request, ResponseInfo& response) = 0;
};

// What a handler decides once a request's head has arrived, before any byte of its body is read.
struct BodyPlan {
    enum class Kind {
        Refuse, // answer with what the handler put in the response and close, body unread
        Buffer, // read the whole body into Request::body, then Handle
        Stream, // hand the body to `sink` as it arrives, then sink->Finish instead of Handle
    };
    Kind kind = Kind::Buffer;
    uint64_t limit = 0; // the most body bytes; more is refused with 413
    // The whole body must have arrived by then; the listener's request deadline unless the
    // handler moves it (an upload's grows with its size).
    Clock::time_point deadline{};
    std::unique_ptr<BodySink> sink; // for Stream
};

class Handler {
public:
    virtual ~Handler() = default;
    // Sees the request once its head has arrived (`request.body` still empty); `plan` holds the
    // listener's limit and the request's deadline, which a handler may change. To refuse, it
    // sets the answer in `response` and the kind Refuse.
    virtual void Admit(const Request& request, BodyPlan& plan, ResponseInfo& response) {
        (void)request;
        (void)plan;
        (void)response;
    }
    // Fills `response` for a complete request, on the connection's thread. What it throws goes
    // to Failed().
    virtual void Handle(const Request& request, ResponseInfo& response) = 0;
    // Turns a failure of Handle into the answer; `response` holds what was set before it.
    virtual void Failed(const std::exception_ptr& error, ResponseInfo& response) = 0;
    // A request refused before it reached Handle (a limit passed): `response` holds the status;
    // a handler may add its own headers.
    virtual void Refused(ResponseInfo& response) { (void)response; }
    // The server is stopping: whatever waits inside Handle gives up now. Called once.
    virtual void Close() {}
};

// Methods and header field names are matched without regard to (ASCII) letter case.
bool EqualsNoCase(std::string_view a, std::string_view b);

} // namespace tovimo
