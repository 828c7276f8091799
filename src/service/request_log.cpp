/*
 * Renders one request as a single line of text for a log. The client's own strings go through
 * AppendEscaped, while numbers and fixed words are appended directly, so spaces occur only between
 * fields or in the fixed wording.
 */
#include "request_log.h"

#include <cstdio>

namespace tovimo {

namespace {

void AppendEscaped(std::string& out, std::string_view text, bool keepBackslash = false) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Space is escaped as well, so a target cannot look like two fields.
        if (byte > ' ' && byte < 0x7f && (byte != '\\' || keepBackslash)) {
            out.push_back(c);
        } else {
            out.append("\\x");
            // A newline, byte 10, gives \x0a: 10 >> 4 is 0, and 10 & 15 is 10, the digit 'a'.
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
}

} // namespace

std::string EscapeForLog(std::string_view text, bool keepBackslash) {
    std::string out;
    AppendEscaped(out, text, keepBackslash);
    return out;
}

std::string FormatRequestLog(const RequestLogEntry& entry) {
    std::string line;
    AppendEscaped(line, entry.client);
    line.push_back(' ');
    if (entry.answered) {
        AppendEscaped(line, entry.method);
        line.push_back(' ');
        AppendEscaped(line, entry.target);
        line.append(" ").append(std::to_string(entry.status));
        line.append(" ").append(std::to_string(entry.bytesSent));
    } else {
        line.append("malformed request, no answer");
    }
    char time[32];
    std::snprintf(time, sizeof time, " %.1fms", entry.milliseconds);
    line.append(time);
    return line;
}

} // namespace tovimo
