#pragma once
// IdHTTPServer1: the widget list service on TCP port 80.

#include "error.h"
#include "handler.h"
#include "request_log.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace tovimo {

class Catalogue;

// Switching the server on failed at a listening socket; `code()` is the system's reason.
class ListenError : public Error {
public:
    ListenError(const std::string& message, std::error_code code) : Error(message), code_(code) {}
    const std::error_code& code() const { return code_; }

private:
    std::error_code code_;
};

struct ServerOptions {
    uint16_t port = 80;        // 0 picks a free port (tests)
    bool loopbackOnly = false; // tests: 127.0.0.1 and ::1 instead of every address
    std::string address{};     // one address to listen on instead; "": as above
    std::chrono::milliseconds headerDeadline{20000};  // for the whole request head
    std::chrono::milliseconds bodyIdleTimeout{60000}; // for each read of a request body
    // For the head and body together, however steadily they come; a handler may set the body's.
    std::chrono::milliseconds requestDeadline{120000};
    std::chrono::milliseconds sendTimeout{60000}; // for each write of an answer
    // The kernel tells of size changes, so a list may be answered from the last one built while
    // nothing it shows has changed. False (tests): every list measures its sizes afresh.
    bool watchSizes = true;
    RequestLog requestLog{}; // none: no log, at no cost
    ListenerLimits limits{};
    // A connection reaches a thread once its request begins to arrive (or, silent, about a
    // second later): no thread wakes twice per connection. Off where an idle connection must
    // count against `limits.maxConnections` at once.
    bool deferAccept = true;
};

class HttpServer {
public:
    // The widget list service over `catalogue`.
    explicit HttpServer(const Catalogue& catalogue, ServerOptions options = {});
    // Any other handler; Start() without paths switches it on.
    HttpServer(std::shared_ptr<Handler> handler, ServerOptions options);
    ~HttpServer(); // switches the server off
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Switches the server on: every listening socket opens, or this throws and nothing listens.
    // `widgetsDirText` ends with a separator (error messages name files by it); `widgetsDir` is
    // the same folder as the file system knows it.
    void Start(const std::string& widgetsDirText, const std::filesystem::path& widgetsDir);
    void Start();
    // Stops listening and waits, bounded, for connection threads. Idempotent.
    void Stop();
    bool Active() const;
    uint16_t Port() const;      // the port actually listened on
    bool ListensOnIPv6() const; // false when the system offers no IPv6
    // Connections accepted and not yet closed.
    size_t Connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tovimo
