#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tovimo {

// The host's address for the status bar, in dotted decimal; "127.0.0.1" when none is found.
std::string GetLocalIP();

// The first IPv4 address that the resolver lists for the host's own name, in the resolver's order.
std::optional<std::string> ResolveOwnName();

// Every address of every interface that is up, IPv4 and IPv6, in the order the system lists them:
// the server listens on all of them. An IPv6 link-local address carries its interface ("%eth0").
std::vector<std::string> ListenAddresses();

// An address as the host part of a URL: IPv6 in brackets.
std::string UrlHost(const std::string& address);

// What GetLocalIP learns from the system (tests feed its choice directly).
struct LocalInterface {
    std::string name;    // "eth0"
    std::string address; // IPv4, dotted decimal
    bool up = false;
    bool loopback = false;
};
struct AddressFacts {
    std::optional<std::string> resolved;      // ResolveOwnName()
    std::optional<std::string> gatewaySource; // this host's address on the route to the gateway
    std::vector<LocalInterface> interfaces;   // IPv4 addresses, in the system's order
};

// The resolver's address, unless the name does not resolve or resolves to a loopback address,
// which clients cannot reach. Then, in turn: the source address of the route to the default
// gateway; the first address of an up, non-loopback interface that is not a container or tunnel
// bridge; that of any up, non-loopback interface; and last the resolver's all the same, or
// "127.0.0.1" when there is none.
std::string PickLocalIP(const AddressFacts& facts);

} // namespace tovimo
