/*
 * Checks which IPv4 address is chosen to show to clients, first by giving PickLocalIP made-up
 * interface lists, then by running the real lookups. Those depend on the machine, so OnPrivateHost
 * forks a child that enters fresh namespaces, binds its own resolver files over those in /etc and
 * runs a probe there. The probe's text comes back through a pipe behind a prefix that tells
 * success, skip or error, and the parent turns it into an Outcome. Expectations about the result
 * therefore sit in the parent, after the check for a skip.
 */
#include "local_ip.h"
#include "support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tovimo;

namespace {

TEST(PickLocalIP, ShowsAnAddressClientsCanReach) {
    // The two flags tell whether the interface is up and whether it is the loopback one.
    const LocalInterface lo{"lo", "127.0.0.1", true, true};
    const LocalInterface ethDown{"eth1", "10.1.1.1", false, false};
    const LocalInterface eth{"eth0", "192.0.2.7", true, false};
    const LocalInterface wifi{"wlan0", "198.51.100.3", true, false};
    const LocalInterface lanBridge{"br0", "192.0.2.50", true, false};
    const LocalInterface docker{"docker0", "172.17.0.1", true, false};
    const std::vector<LocalInterface> virtuals = {
        docker,
        {"veth1a2b", "169.254.3.4", true, false},
        {"br-0f1e2d", "172.18.0.1", true, false},
        {"virbr0", "192.168.122.1", true, false},
        {"tun0", "10.8.0.2", true, false},
        {"tap0", "10.9.0.2", true, false},
        {"wg0", "10.10.0.2", true, false},
    };
    // Takes both lists by value, so the lists named above stay unchanged for later cases. The
    // order is kept, since the first fitting interface wins.
    auto with = [&](std::vector<LocalInterface> before, std::vector<LocalInterface> after) {
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    const std::optional<std::string> none;
    const struct {
        std::optional<std::string> resolved;
        std::optional<std::string> gateway;
        std::vector<LocalInterface> interfaces;
        const char* shown;
    } cases[] = {
        // Nothing resolved: the same chain as for a loopback answer, then the fallback.
        {none, "192.0.2.7", {lo, eth}, "192.0.2.7"},
        {none, none, with({lo, docker}, {ethDown, eth}), "192.0.2.7"},
        {none, none, {lo, docker}, "172.17.0.1"},
        {none, "127.0.0.1", {lo, ethDown}, "127.0.0.1"},
        {none, none, {}, "127.0.0.1"},
        {"192.0.2.99", "192.0.2.7", {lo, eth}, "192.0.2.99"}, // a real address: the resolver's
        {"127.0.1.1", "198.51.100.3", with({lo, docker}, {eth, wifi}), "198.51.100.3"},
        {"127.0.1.1", "127.0.0.1", {lo, docker, eth}, "192.0.2.7"}, // a loopback route is no use
        {"127.0.1.1", none, with({lo}, with(virtuals, {ethDown, wifi, eth})), "198.51.100.3"},
        {"127.0.1.1", none, {docker, lanBridge}, "192.0.2.50"}, // only "br-" names a bridge
        {"127.0.1.1", none, with({lo, ethDown}, virtuals), "172.17.0.1"}, // any up, at last
        {"127.0.1.1", none, {lo, ethDown}, "127.0.1.1"},                  // else the resolver's
        {"127.0.1.1", none, {}, "127.0.1.1"},
        {"127.0.0.1", none, {wifi, eth}, "198.51.100.3"}, // interface order decides
        {"127.0.1.1", none, {{"eth9", "127.0.0.2", true, false}}, "127.0.1.1"},
    };
    // For the case with all virtuals, then ethDown, wifi and eth, the virtual names are passed
    // over, eth1 is down, and wlan0 comes before eth0, which gives 198.51.100.3.
    for (const auto& c : cases) {
        EXPECT_EQ(PickLocalIP({c.resolved, c.gateway, c.interfaces}), c.shown)
            << c.resolved.value_or("(none)") << " via " << c.gateway.value_or("(none)");
    }
}

// The address itself depends on the machine, so only its form is checked: parsed and printed
// again, it must come out as the same text.
TEST(GetLocalIP, GivesADottedDecimalIPv4Address) {
    const std::string ip = GetLocalIP();
    in_addr parsed{};
    ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;
    char back[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &parsed, back, sizeof back);
    EXPECT_EQ(ip, back); // no leading zeros, four parts
}

// --- a host of its own: name, hosts file and network, in a child process ------------------------

constexpr const char* kHostName = "tovimo-probe";

// Means that this machine does not allow the setup. It does not derive from std::exception, so the
// handlers in OnPrivateHost can tell a skip from an error.
struct SkipHere {
    std::string reason;
};

void WriteProc(const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    // Everything goes out in one write, since the kernel accepts only a single write to an id map.
    // A short write therefore counts as a failure.
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0) {
        ::close(fd);
    }
    if (!ok) {
        throw std::runtime_error(std::string("writing ") + file + ": " + std::strerror(errno));
    }
}

// The bind covers `target` for this mount namespace only and leaves the file beneath it unchanged.
// It may be called only after the child has its own mount namespace.
void BindOver(const std::filesystem::path& file, const char* target) {
    if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
        throw SkipHere{std::string("cannot bind a file over ") + target + ": " +
                       std::strerror(errno)};
    }
}

// Runs a shell command in the private host; an interface the kernel will not make skips.
void Sh(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        // Bringing up lo is the first command of the probe below, so a machine without the ip tool
        // is skipped here. Other failures, such as adding an IPv4 address, count as errors.
        if (command.find("type veth") != std::string::npos ||
            command.find("ip -6") != std::string::npos || command == "ip link set lo up") {
            throw SkipHere{"\"" + command + "\" failed here"};
        }
        throw std::runtime_error("\"" + command + "\" failed");
    }
}

// A network interface of its own: a dummy one, or where the kernel has none, one end of a pair.
void AddInterface(const std::string& name) {
    // Calls std::system directly, because a failure here only leads to the second way and must not
    // throw.
    if (std::system(("ip link add " + name + " type dummy >/dev/null 2>&1").c_str()) != 0) {
        // For "eth1" the other end is "eth1p". It has to be up as well, since one end of a pair
        // has a carrier only while its peer is up.
        Sh("ip link add " + name + " type veth peer name " + name + "p");
        Sh("ip link set " + name + "p up");
    }
}

// A non-empty `skipped` goes with an empty `text`. After an error, `text` holds the whole report,
// prefix included.
struct Outcome {
    std::string text;    // what the probe gave
    std::string skipped; // why the host could not be made
};

// Runs `probe` in a child process in its own user, mount, host name and network namespaces: its
// host name is kHostName, /etc/hosts holds `hosts`, names resolve from that file only, and the
// network has only a loopback interface, down.
Outcome OnPrivateHost(const std::string& hosts, const std::function<std::string()>& probe) {
    // The child leaves through _exit, which runs no destructors, so only the parent destroys this
    // object, after the child has ended.
    test::TempDir dir;
    test::WriteFile(dir.Path() / "hosts", hosts);
    // Lets a lookup in the hosts file return every address of a name instead of just the first.
    test::WriteFile(dir.Path() / "host.conf", "multi on\n");
    test::WriteFile(dir.Path() / "nsswitch.conf", "hosts: files\n");
    int fds[2];
    // Close-on-exec keeps the shells started by the probe from inheriting the write end, which
    // would hold back the end of file the parent waits for.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {"", "no pipe"};
    }
    // Read before unshare, because in a new user namespace ids without a mapping read as the
    // overflow id.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string report;
        try {
            // The new user namespace is what gives an ordinary user the right to create and change
            // the other three. It needs a process with one thread, which the child is after fork.
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET) != 0) {
                throw SkipHere{std::string("no private namespaces here: ") + std::strerror(errno)};
            }
            // Has to precede gid_map: without it the kernel refuses that map to an unprivileged
            // process.
            WriteProc("/proc/self/setgroups", "deny");
            // Maps id 0 inside to the caller's id outside, for a range of one: uid 1000 writes "0
            // 1000 1".
            WriteProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            WriteProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
            // Turns off mount propagation for the whole tree, so that the binds below concern this
            // namespace alone.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                throw SkipHere{std::string("no private mounts here: ") + std::strerror(errno)};
            }
            BindOver(dir.Path() / "hosts", "/etc/hosts");
            BindOver(dir.Path() / "host.conf", "/etc/host.conf");
            BindOver(dir.Path() / "nsswitch.conf", "/etc/nsswitch.conf");
            if (::sethostname(kHostName, std::strlen(kHostName)) != 0) {
                throw SkipHere{std::string("cannot set the host name: ") + std::strerror(errno)};
            }
            ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
            report = "ok:" + probe();
        } catch (const SkipHere& e) {
            report = "skip:" + e.reason;
        } catch (const std::exception& e) {
            // The parent finds no "ok:" in front of this and fails the test with the message.
            report = std::string("error:") + e.what();
        }
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[4096];
    // Runs until end of file, which needs the parent's own write end closed first. Reading comes
    // before waitpid, since a child whose report filled the pipe would block and never exit.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Also catches a probe that was killed by a signal and so may have left no report.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    if (report.starts_with("skip:")) {
        return {"", report.substr(5)};
    }
    EXPECT_TRUE(report.starts_with("ok:")) << report;
    return {report.starts_with("ok:") ? report.substr(3) : report, ""};
}

TEST(LocalIPOnAPrivateHost, TheResolversFirstIPv4AddressInItsOwnOrder) {
    const std::string name = kHostName;
    const struct {
        std::string hosts;
        const char* resolved;
        const char* shown;
    } cases[] = {
        // Address sorting would put the loopback address first.
        {"10.1.2.3 " + name + "\n127.0.1.1 " + name + "\n", "10.1.2.3", "10.1.2.3"},
        // No other interface is up: the loopback address is all there is.
        {"127.0.1.1 " + name + "\n10.1.2.3 " + name + "\n", "127.0.1.1", "127.0.1.1"},
        {"fd00::1 " + name + "\n198.51.100.20 other " + name + "\n", "198.51.100.20",
         "198.51.100.20"},
        {"10.1.2.3 somebody-else\n", "(none)", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        // The probe runs in the child, so it returns text instead of using EXPECT, whose failures
        // would be lost with that process.
        const Outcome got = OnPrivateHost(
            c.hosts, [] { return ResolveOwnName().value_or("(none)") + " " + GetLocalIP(); });
        if (!got.skipped.empty()) {
            GTEST_SKIP() << got.skipped;
        }
        EXPECT_EQ(got.text, std::string(c.resolved) + " " + c.shown) << c.hosts;
    }
}

// A loopback name and an unknown name must lead to the same results. Each probe reports the
// address without a default route, the address with one, and then the listen addresses after a
// bar.
TEST(LocalIPOnAPrivateHost, ALoopbackOrUnknownNameShowsTheGatewayRouteOrALanInterface) {
    const std::string loopbackName = "127.0.1.1 " + std::string(kHostName) + "\n";
    for (const std::string& hosts : {loopbackName, std::string("10.1.2.3 somebody-else\n")}) {
        const Outcome got = OnPrivateHost(hosts, [] {
            Sh("ip link set lo up");
            // Made in this order so that the system lists the bridges and tunnels first.
            for (const auto& [device, address] :
                 std::vector<std::pair<std::string, std::string>>{{"docker0", "172.17.0.1/16"},
                                                                  {"tun0", "10.8.0.2/24"},
                                                                  {"lan0", "192.168.50.7/24"},
                                                                  {"eth1", "192.168.60.9/24"}}) {
                AddInterface(device);
                Sh("ip addr add " + address + " dev " + device);
                Sh("ip link set " + device + " up");
            }
            // Gets an address but is never brought up, so its address must be missing from the
            // listen addresses.
            AddInterface("down0");
            Sh("ip addr add 10.99.0.1/24 dev down0");
            // With nodad the address is usable at once instead of staying tentative during
            // duplicate address detection.
            Sh("ip -6 addr add fd00::7/64 dev lan0 nodad");
            Sh("ip -6 addr add fe80::7/64 dev lan0 nodad");
            std::string text = GetLocalIP();
            // Added between the two calls: the first finds lan0 by interface order, the second
            // follows the route to eth1 although lan0 is listed earlier.
            Sh("ip route add default via 192.168.60.1 dev eth1");
            text += " " + GetLocalIP() + " |";
            for (const auto& a : ListenAddresses()) {
                text += " " + a;
            }
            return text;
        });
        if (!got.skipped.empty()) {
            GTEST_SKIP() << got.skipped;
        }
        const auto bar = got.text.find(" |");
        ASSERT_NE(bar, std::string::npos) << got.text;
        EXPECT_EQ(got.text.substr(0, bar), "192.168.50.7 192.168.60.9") << hosts;
        // The list starts with a space and gets one at its end, so each address can be searched
        // with spaces around it and "::1" cannot match inside a longer address.
        const std::string listed = got.text.substr(bar + 2) + " ";
        for (const char* address : {"127.0.0.1", "::1", "172.17.0.1", "10.8.0.2", "192.168.50.7",
                                    "192.168.60.9", "fd00::7", "fe80::7%lan0"}) {
            EXPECT_NE(listed.find(std::string(" ") + address + " "), std::string::npos)
                << address << " missing from" << listed;
        }
        EXPECT_EQ(listed.find("10.99.0.1"), std::string::npos) << "an interface that is down";
    }
}

} // namespace
