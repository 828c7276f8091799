#pragma once
// JSON text for the admin API. Texts from packages are bytes: anything that is not valid UTF-8
// becomes U+FFFD, and '<', '>' and '&' are escaped too, so no answer can read as markup.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovimo {

// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

// The fields a package's row and an upload's answer share:
// , "title": ..., "version": ..., "description": ..., "published": true|false
void AppendPackageFields(std::string& out, std::string_view title, std::string_view version,
                         std::string_view description, bool published);

// {"error": "<message>"}
std::string JsonError(std::string_view message);

// The strings of the array `key` of a JSON object; nothing when `body` is not such an object.
std::optional<std::vector<std::string>> JsonStringArray(std::string_view body, const char* key);

} // namespace tovimo
