#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tovimo {

// The host's address for the status bar, in dotted decimal; "127.0.0.1" when none is found.
std::string GetLocalIP();

// How GetLocalIP chooses, apart from asking the system (tests feed it directly).
struct LocalInterface {
    std::string address; // IPv4, dotted decimal
    bool up = false;
    bool loopback = false;
};
// The resolver's first IPv4 address for the host's own name, unless that is a loopback address
// and an interface that is up and not loopback has one: clients cannot reach a loopback address.
std::string PickLocalIP(const std::optional<std::string>& resolverFirst,
                        const std::vector<LocalInterface>& interfaces);

} // namespace tovimo
