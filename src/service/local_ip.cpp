/*
 * Finds the IPv4 address under which other machines most likely reach this one, and lists the
 * addresses a server could listen on. `GetLocalIP` collects facts from the resolver, the routing
 * table and the interfaces, then `PickLocalIP` ranks them without asking the system anything, so
 * the ranking depends on its argument alone. Lookups that fail yield an empty optional or list,
 * and the ranking moves on to the next source.
 */
#include "local_ip.h"

#include "file_handle.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace tovimo {

namespace {

std::string DottedDecimal(const in_addr& addr) {
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

bool IsLoopback(const std::string& address) {
    return address.rfind("127.", 0) == 0;
}

// Bridges to containers and virtual machines, and tunnels: clients on the LAN do not reach them.
bool IsBridgeOrTunnel(const std::string& name) {
    // Matched at the start of the name: "docker0" and "br-1a2b" count, while "br0" does not,
    // because the prefix includes the hyphen.
    static constexpr std::string_view kPrefixes[] = {"docker", "veth", "br-", "virbr",
                                                     "tun",    "tap",  "wg"};
    return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                       [&](std::string_view p) { return name.starts_with(p); });
}

struct FreeIfAddrs {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// The result owns the whole linked list, so entries are valid only while it lives. Null on
// failure, which callers' loops treat as no interfaces.
std::unique_ptr<ifaddrs, FreeIfAddrs> InterfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return nullptr;
    }
    return std::unique_ptr<ifaddrs, FreeIfAddrs>(list);
}

std::vector<LocalInterface> IPv4Interfaces() {
    std::vector<LocalInterface> out;
    const auto list = InterfaceAddresses();
    for (const ifaddrs* i = list.get(); i != nullptr; i = i->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before the family.
        // Interfaces that are down are kept with their flags; `PickLocalIP` filters them.
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
            out.push_back(
                {i->ifa_name != nullptr ? i->ifa_name : "",
                 DottedDecimal(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr),
                 (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0});
        }
    }
    return out;
}

// The default route with the lowest metric, from the kernel's IPv4 routing table.
std::optional<in_addr> DefaultGateway() {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line); // the header
    std::optional<in_addr> best;
    unsigned long bestMetric = 0;
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string iface;
        unsigned long destination = 0, gateway = 0, flags = 0, refs = 0, use = 0, metric = 0,
                      mask = 0;
        // The columns mix bases: destination, gateway, flags and mask are hexadecimal, the three
        // counters between them decimal, hence the switching.
        fields >> iface >> std::hex >> destination >> gateway >> flags >> std::dec >> refs >> use >>
            metric >> std::hex >> mask;
        // Destination and mask both zero mark a default route. One without a gateway, as a tunnel
        // may install, offers no address to probe and is skipped.
        if (!fields || destination != 0 || mask != 0 || (flags & RTF_UP) == 0 ||
            (flags & RTF_GATEWAY) == 0) {
            continue;
        }
        // Strictly lower, so among equal metrics the route listed first stays.
        if (!best || metric < bestMetric) {
            // The table shows each address as the number its bytes make in this machine's order.
            in_addr a{};
            a.s_addr = static_cast<in_addr_t>(gateway);
            best = a;
            bestMetric = metric;
        }
    }
    return best;
}

// The address this host sends from towards the gateway. Connecting a UDP socket only asks the
// routing table; nothing is sent.
std::optional<std::string> GatewaySource() {
    const auto gateway = DefaultGateway();
    if (!gateway) {
        return std::nullopt;
    }
    const FileHandle probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe) {
        return std::nullopt;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr = *gateway;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&from), &fromLength) != 0 ||
        from.sin_family != AF_INET || from.sin_addr.s_addr == htonl(INADDR_ANY)) {
        return std::nullopt;
    }
    return DottedDecimal(from.sin_addr);
}

} // namespace

std::optional<std::string> ResolveOwnName() {
    // The last byte is never handed to `gethostname`, so even a truncated name stays terminated.
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) != 0) {
        return std::nullopt;
    }
    // gethostbyname keeps the resolver's order; getaddrinfo would sort the addresses again.
    hostent entry{};
    hostent* found = nullptr;
    int error = 0;
    std::vector<char> buffer(4096);
    // ERANGE means the buffer was too small for the answer. It doubles from 4096 bytes up to 1
    // MiB, eight times at most; after that `found` is null and the name counts as unresolved.
    while (::gethostbyname_r(name, &entry, buffer.data(), buffer.size(), &found, &error) ==
               ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->h_addrtype != AF_INET || found->h_length != 4 ||
        found->h_addr_list == nullptr || found->h_addr_list[0] == nullptr) {
        return std::nullopt;
    }
    in_addr first{};
    // The address lies inside `buffer`, so it is copied out before that goes; `memcpy` because a
    // `char*` promises no alignment.
    std::memcpy(&first, found->h_addr_list[0], sizeof first);
    return DottedDecimal(first);
}

// Takes IPv4 and IPv6 addresses of interfaces that are up, loopback included, in the system's
// order.
std::vector<std::string> ListenAddresses() {
    std::vector<std::string> out;
    const auto list = InterfaceAddresses();
    for (const ifaddrs* i = list.get(); i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        std::string text;
        if (i->ifa_addr->sa_family == AF_INET) {
            text = DottedDecimal(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            char buffer[INET6_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET6, &a->sin6_addr, buffer, sizeof buffer);
            text = buffer;
            // A link-local address is unique only on its own link, so the interface is added to
            // it, as in "fe80::1%eth0".
            if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) && i->ifa_name != nullptr) {
                text += '%';
                text += i->ifa_name;
            }
        } else {
            continue;
        }
        if (std::find(out.begin(), out.end(), text) == out.end()) {
            out.push_back(std::move(text));
        }
    }
    return out;
}

std::string PickLocalIP(const AddressFacts& facts) {
    if (facts.resolved && !IsLoopback(*facts.resolved)) {
        return *facts.resolved;
    }
    if (facts.gatewaySource && !IsLoopback(*facts.gatewaySource)) {
        return *facts.gatewaySource;
    }
    const auto reachable = [](const LocalInterface& i) {
        return i.up && !i.loopback && !IsLoopback(i.address);
    };
    for (const auto& i : facts.interfaces) {
        if (reachable(i) && !IsBridgeOrTunnel(i.name)) {
            return i.address;
        }
    }
    for (const auto& i : facts.interfaces) {
        if (reachable(i)) {
            return i.address;
        }
    }
    return facts.resolved.value_or("127.0.0.1");
}

std::string GetLocalIP() {
    try {
        AddressFacts facts;
        facts.resolved = ResolveOwnName();
        // The same test that `PickLocalIP` makes first, so the routing table and interfaces are
        // read only when they can affect the result.
        if (!facts.resolved || IsLoopback(*facts.resolved)) {
            facts.gatewaySource = GatewaySource();
            facts.interfaces = IPv4Interfaces();
        }
        return PickLocalIP(facts);
    } catch (...) {
        return "127.0.0.1"; // never fails
    }
}

std::string UrlHost(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

} // namespace tovimo
