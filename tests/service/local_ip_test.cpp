#include "local_ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

using namespace tovimo;

namespace {

TEST(PickLocalIP, ShowsAnAddressClientsCanReach) {
    const LocalInterface lo{"127.0.0.1", true, true};
    const LocalInterface ethDown{"10.1.1.1", false, false};
    const LocalInterface eth{"192.0.2.7", true, false};
    const LocalInterface wifi{"198.51.100.3", true, false};
    const struct {
        std::optional<std::string> resolved;
        std::vector<LocalInterface> interfaces;
        const char* shown;
    } cases[] = {
        {std::nullopt, {lo, eth}, "127.0.0.1"},               // nothing resolved: the fallback
        {"192.0.2.99", {lo, eth}, "192.0.2.99"},              // a real address: the resolver's
        {"127.0.1.1", {lo, ethDown, eth, wifi}, "192.0.2.7"}, // loopback: first up, not loopback
        {"127.0.1.1", {lo, ethDown}, "127.0.1.1"},            // no such interface: the resolver's
        {"127.0.1.1", {}, "127.0.1.1"},
        {"127.0.0.1", {wifi, eth}, "198.51.100.3"},               // interface order decides
        {"127.0.1.1", {{"127.0.0.2", true, false}}, "127.0.1.1"}, // loopback range on any device
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PickLocalIP(c.resolved, c.interfaces), c.shown) << c.resolved.value_or("(none)");
    }
}

TEST(GetLocalIP, GivesADottedDecimalIPv4Address) {
    const std::string ip = GetLocalIP();
    in_addr parsed{};
    ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;
    char back[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &parsed, back, sizeof back);
    EXPECT_EQ(ip, back); // no leading zeros, four parts
}

} // namespace
