#pragma once
// What the server tells of each request it was sent, for a face that keeps a request log.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tovimo {

struct RequestLogEntry {
    std::string client;    // the client's address
    std::string method;    // as sent; empty when no request line could be read
    std::string target;    // as sent, before decoding
    bool answered = false; // false: a malformed or incomplete request that got no answer
    int status = 0;        // of the answer; 0 when none
    uint64_t bytesSent = 0;
    double milliseconds = 0; // from accepting the connection to the end of the answer
};

// Called on the connection's thread, once per answered request and once per malformed request
// that got no answer; it must be thread-safe and quick.
using RequestLog = std::function<void(const RequestLogEntry&)>;

// One line without its end, the same in every face:
//   "127.0.0.1 GET /widgetlist.xml 200 51234 0.4ms"
//   "127.0.0.1 malformed request, no answer 20000.0ms"
// Bytes of the client's own texts outside printable ASCII, and the backslash, appear as \xNN.
std::string FormatRequestLog(const RequestLogEntry& entry);

// `text` as the request log shows it: one line, readable whatever its bytes. With
// `keepBackslash` a backslash stays as it is (for paths in the selection's own form).
std::string EscapeForLog(std::string_view text, bool keepBackslash = false);

} // namespace tovimo
