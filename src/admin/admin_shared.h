#pragma once
// What the admin handler's files share: a failure that carries its status, the forms of a
// package path on the wire and in the catalogue, and small helpers for requests and answers.

#include "error.h"
#include "request_handler.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace tovimo {

// The API's package routes: PUT and DELETE of kPackagesPrefix + "<path>".
inline constexpr std::string_view kPackagesPrefix = "/api/packages/";

// A failure with the status it is answered with.
class AdminFailure : public Error {
public:
    AdminFailure(int code, const std::string& message) : Error(message), status(code) {}
    int status;
};

// Paths on the wire have '/' between folders; the catalogue keeps the selection file's '\'.
inline std::string WirePath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}
inline std::string CataloguePath(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string Lower(std::string_view text);
std::string_view Trim(std::string_view text); // spaces and tabs at either end
// The first value of `name` in "a=1&b=2", percent-decoded.
std::optional<std::string> FormValue(std::string_view form, std::string_view name);
// The query of a target: what follows its first '?'.
std::string_view QueryOf(std::string_view target);
void SetJson(ResponseInfo& response, int status, std::string body);
void AddHeader(ResponseInfo& response, std::string name, std::string value);

} // namespace tovimo
