#include "local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovimo {

namespace {

std::string DottedDecimal(const in_addr& addr) {
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

std::optional<std::string> ResolveOwnName() {
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) != 0) {
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> first;
    for (const addrinfo* a = found; a != nullptr && !first; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
            first = DottedDecimal(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
        }
    }
    ::freeaddrinfo(found);
    return first;
}

std::vector<LocalInterface> Interfaces() {
    std::vector<LocalInterface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return out;
    }
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
            out.push_back(
                {DottedDecimal(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr),
                 (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0});
        }
    }
    ::freeifaddrs(list);
    return out;
}

bool IsLoopback(const std::string& address) {
    return address.rfind("127.", 0) == 0;
}

} // namespace

std::string PickLocalIP(const std::optional<std::string>& resolverFirst,
                        const std::vector<LocalInterface>& interfaces) {
    if (!resolverFirst) {
        return "127.0.0.1";
    }
    if (IsLoopback(*resolverFirst)) {
        for (const auto& i : interfaces) {
            if (i.up && !i.loopback && !IsLoopback(i.address)) {
                return i.address;
            }
        }
    }
    return *resolverFirst;
}

std::string GetLocalIP() {
    try {
        const auto resolved = ResolveOwnName();
        if (resolved && IsLoopback(*resolved)) {
            return PickLocalIP(resolved, Interfaces());
        }
        return PickLocalIP(resolved, {});
    } catch (...) {
        return "127.0.0.1"; // never fails
    }
}

} // namespace tovimo
