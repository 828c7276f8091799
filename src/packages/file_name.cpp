/*
 * Reduces a path to its bare name; only backslash and colon count as separators, not '/'.
 */
#include "read_widget.h"

namespace tovimo {

std::string FileNameOnly(std::string_view path) {
    const auto sep = path.find_last_of("\\:");
    std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    // Searched after the folders are cut, so their dots don't count: "C:\a.b\c.d.wgt" gives "c.d",
    // and ".wgt" gives an empty name.
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        name = name.substr(0, dot);
    }
    return std::string(name);
}

} // namespace tovimo
