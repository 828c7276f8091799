#pragma once
#include <string>

namespace tovimo {

// The host's address for the status bar, in dotted decimal; "127.0.0.1" when none is found.
std::string GetLocalIP();

} // namespace tovimo
