/*
 * Builds JSON by appending to strings and reads it back through Qt's parser. Each text written as
 * a value passes through one escaping routine, while keys and punctuation are literals. No state
 * outlives a call, so several threads may call in at once, each with its own output string.
 */
#include "json.h"

#include "selection.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tovimo {

namespace {

// The length of the valid UTF-8 sequence at `text[i]`, or 0.
size_t Utf8Length(std::string_view text, size_t i) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
        return 1;
    }
    char32_t cp = 0;
    return DecodeUtf8(text, i, cp);
}

} // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = Utf8Length(text, i);
        // Only the offending byte is skipped, so decoding resumes at the very next one: bytes 61
        // ff 62 give a, one replacement escape, then b.
        if (n == 0) {
            out.append("\\ufffd");
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7f) {
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        ++i;
    }
    out.push_back('"');
}

// Starts with a comma and closes nothing: the caller must already have opened the object and
// written a field, and adds the brace itself.
void AppendPackageFields(std::string& out, std::string_view title, std::string_view version,
                         std::string_view description, bool published) {
    out += ", \"title\": ";
    AppendJsonString(out, title);
    out += ", \"version\": ";
    AppendJsonString(out, version);
    out += ", \"description\": ";
    AppendJsonString(out, description);
    out += ", \"published\": ";
    out += published ? "true" : "false";
}

std::string JsonError(std::string_view message) {
    std::string out = "{\"error\": ";
    AppendJsonString(out, message);
    out += "}";
    return out;
}

std::optional<std::vector<std::string>> JsonStringArray(std::string_view body, const char* key) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray(body.data(), static_cast<qsizetype>(body.size())), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return std::nullopt;
    }
    // A missing key yields an undefined value, which fails the array test too.
    const QJsonValue value = doc.object().value(QLatin1String(key));
    if (!value.isArray()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const QJsonValue item : value.toArray()) {
        // One item of another type rejects the whole list, so a caller never acts on part of it;
        // an empty array is still a valid, empty result.
        if (!item.isString()) {
            return std::nullopt;
        }
        out.push_back(item.toString().toStdString());
    }
    return out;
}

} // namespace tovimo
