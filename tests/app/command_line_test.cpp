/*
 * Checks how ParseCommandLine turns program arguments into settings or into a request to exit. It
 * returns a variant: CommandLine when the program should run, CommandLineExit with a status and
 * texts for stdout and stderr when it should stop. Help and version stop with status 0 and print
 * on stdout; bad input stops with status 2 and explains itself on stderr. The tests are mostly
 * tables of arguments and expected results, with the joined arguments or the value in the failure
 * message to identify the case.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tovimo::CommandLine;
using tovimo::CommandLineExit;
using tovimo::ParseCommandLine;

namespace {

std::vector<std::string> Args(std::initializer_list<std::string> rest) {
    // The first element stands for the program's own path, as in argv, so the parser must not
    // treat it as an argument.
    std::vector<std::string> all{"/opt/tw/bin/tovimo-widgets"};
    all.insert(all.end(), rest);
    return all;
}

std::string Joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) {
        // The brackets make an empty argument, or one with spaces, visible in a failure message.
        text += "[" + a + "]";
    }
    return text;
}

TEST(CommandLine, Options) {
    // Relative folders are expected to come back absolute and normalised against this directory:
    // from /a/b, data/../w gives /a/b/w, and a single dot gives /a/b/ with its trailing slash. An
    // absolute folder keeps its own trailing slash, and path comparison tells /srv/tw/ from
    // /srv/tw.
    const fs::path cwd = fs::current_path();
    struct Case {
        std::vector<std::string> args;
        // The values are listed as headless, port, folder, quiet. An empty list means the
        // defaults, so the first case checks those of the struct against the parser's.
        CommandLine want;
    } cases[] = {
        {Args({}), {}},
        {Args({"--headless", "--quiet"}), {true, 80, std::nullopt, true}},
        {Args({"--port", "8080", "--folder", "/srv/tw"}),
         {false, 8080, fs::path("/srv/tw"), false}},
        {Args({"--port=1", "--folder=/srv/tw/"}), {false, 1, fs::path("/srv/tw/"), false}},
        {Args({"--port", "65535"}), {false, 65535, std::nullopt, false}},
        {Args({"--port", "81", "--port", "82"}), {false, 82, std::nullopt, false}}, // last wins
        {Args({"--folder", "data/../w"}), {false, 80, (cwd / "w"), false}},
        {Args({"--folder", "."}), {false, 80, (cwd / "").lexically_normal(), false}},
        // not UTF-8: the folder keeps its bytes
        {Args({"--folder", "/tmp/caf\xe9\xff"}), {false, 80, fs::path("/tmp/caf\xe9\xff"), false}},
        {Args({"--folder", "/tmp/Caf\xc3\xa9"}), {false, 80, fs::path("/tmp/Caf\xc3\xa9"), false}},
        {Args({"--folder", "-platform"}), {false, 80, cwd / "-platform", false}},
    };
    for (const auto& c : cases) {
        const auto got = ParseCommandLine(c.args);
        const auto* options = std::get_if<CommandLine>(&got);
        // The streamed part is evaluated when the assertion fails. With a successful parse the
        // std::get in it would throw, because the variant then holds the other type.
        ASSERT_NE(options, nullptr) << Joined(c.args) << ": " << std::get<CommandLineExit>(got).err;
        EXPECT_EQ(options->headless, c.want.headless) << Joined(c.args);
        EXPECT_EQ(options->port, c.want.port) << Joined(c.args);
        EXPECT_EQ(options->folder, c.want.folder) << Joined(c.args);
        EXPECT_EQ(options->quiet, c.want.quiet) << Joined(c.args);
    }
}

TEST(CommandLine, HelpAndVersionPrintOnStdoutAndExitZero) {
    for (const auto& flag : {"-h", "--help"}) {
        // help wins over the options beside it, good or bad in value
        for (const auto& args : {Args({flag}), Args({"--port", "0", flag})}) {
            const auto got = ParseCommandLine(args);
            const auto* done = std::get_if<CommandLineExit>(&got);
            ASSERT_NE(done, nullptr) << Joined(args);
            EXPECT_EQ(done->status, 0);
            EXPECT_EQ(done->err, "");
            // Searching backwards from position 0 can match only at the start, so this tests a
            // prefix.
            EXPECT_EQ(done->out.rfind("Usage: tovimo-widgets [options]\n", 0), 0u) << done->out;
            for (const auto* option : {"--headless", "--port <N>", "--folder <DIR>", "--quiet",
                                       "-v, --version", "-h, --help"}) {
                EXPECT_NE(done->out.find(option), std::string::npos) << option;
            }
        }
    }
    for (const auto& flag : {"-v", "--version"}) {
        const auto got = ParseCommandLine(Args({"--headless", flag}));
        const auto* done = std::get_if<CommandLineExit>(&got);
        ASSERT_NE(done, nullptr) << flag;
        EXPECT_EQ(done->status, 0);
        // The version macro must expand to a string literal, since it is joined to its neighbours
        // by literal concatenation.
        EXPECT_EQ(done->out, "Tovimo Widgets " TOVIMO_VERSION "\n");
        EXPECT_EQ(done->err, "");
    }
}

TEST(CommandLine, BadOptionOrValueGivesOneLineAndTheUsageOnStderr) {
    // A single dash introduces bundled one-letter options, so -port is reported as the four
    // unknown options p, o, r and t. A missing value, an unexpected one and an empty one each have
    // a message of their own, and an invalid UTF-8 byte is echoed unchanged.
    struct Case {
        std::vector<std::string> args;
        std::string line; // the first line of stderr
    } cases[] = {
        {Args({"--bogus"}), "tovimo-widgets: Unknown option 'bogus'."},
        {Args({"-x"}), "tovimo-widgets: Unknown option 'x'."},
        {Args({"-port", "8080"}), "tovimo-widgets: Unknown options: p, o, r, t."},
        {Args({"--port"}), "tovimo-widgets: Missing value after '--port'."},
        {Args({"--folder"}), "tovimo-widgets: Missing value after '--folder'."},
        {Args({"--headless=yes"}), "tovimo-widgets: Unexpected value after '--headless'."},
        {Args({"widgets"}), "tovimo-widgets: Unexpected argument 'widgets'."},
        {Args({"--folder", ""}), "tovimo-widgets: The folder given with --folder is empty."},
        {Args({"--nope-\xff"}), "tovimo-widgets: Unknown option 'nope-\xff'."},
    };
    for (const auto& c : cases) {
        const auto got = ParseCommandLine(c.args);
        const auto* done = std::get_if<CommandLineExit>(&got);
        ASSERT_NE(done, nullptr) << Joined(c.args);
        EXPECT_EQ(done->status, 2) << Joined(c.args);
        EXPECT_EQ(done->out, "") << Joined(c.args);
        EXPECT_EQ(done->err.substr(0, done->err.find('\n')), c.line) << Joined(c.args);
        // The usage must begin on a line of its own somewhere after the error line.
        EXPECT_NE(done->err.find("\nUsage: tovimo-widgets [options]\n"), std::string::npos)
            << done->err;
    }
    // Two values lie just outside the range and one is too big even for 64 bits. The others hold a
    // sign, a space, a hex prefix or trailing letters, some of which lenient number parsers such
    // as strtol would take. An empty value counts as an invalid port, not a missing one.
    for (const auto& port :
         {"0", "65536", "99999999999999999999", "-1", "+80", "80x", " 80", "0x50", "", "eighty"}) {
        const auto args = Args({"--port", port});
        const auto got = ParseCommandLine(args);
        const auto* done = std::get_if<CommandLineExit>(&got);
        ASSERT_NE(done, nullptr) << "port '" << port << "'";
        EXPECT_EQ(done->status, 2);
        EXPECT_EQ(done->err.substr(0, done->err.find('\n')),
                  "tovimo-widgets: Invalid port '" + std::string(port) +
                      "': give a number from 1 to 65535.");
    }
}

TEST(CommandLine, AdminAddressAndHosts) {
    const struct {
        std::string value;
        std::string address;
        uint16_t port;
    } good[] = {
        {"8079", "127.0.0.1", 8079},     {"0.0.0.0:8079", "0.0.0.0", 8079},
        {"[::1]:8079", "::1", 8079},     {"[::]:1", "::", 1},
        {"192.0.2.7:0", "192.0.2.7", 0}, {"127.0.0.1:65535", "127.0.0.1", 65535},
    };
    for (const auto& c : good) {
        const auto got = ParseCommandLine(
            Args({"--admin", c.value, "--admin-host", "a.example", "--admin-host", "b"}));
        const auto* options = std::get_if<CommandLine>(&got);
        ASSERT_NE(options, nullptr) << c.value << ": " << std::get<CommandLineExit>(got).err;
        ASSERT_TRUE(options->admin) << c.value;
        EXPECT_EQ(options->admin->address, c.address) << c.value;
        EXPECT_EQ(options->admin->port, c.port) << c.value;
        // Repeated --admin-host options add up in the order given, whereas for --port the last one
        // replaces the others.
        EXPECT_EQ(options->adminHosts, (std::vector<std::string>{"a.example", "b"}));
    }
    const auto none = ParseCommandLine(Args({}));
    EXPECT_FALSE(std::get<CommandLine>(none).admin); // off unless asked for
    // Host names are refused, and an IPv4 address needs all four parts. An IPv6 address must have
    // brackets, because in ::1:8079 the port cannot be told from the address; brackets round an
    // IPv4 address are refused too.
    for (const auto& value : {"", "x", "65536", "localhost:8079", "::1:8079", "[::1]", "[::1]8079",
                              "1.2.3:80", "127.0.0.1:", "127.0.0.1:-1", "[127.0.0.1]:80"}) {
        const auto got = ParseCommandLine(Args({"--admin", value}));
        const auto* done = std::get_if<CommandLineExit>(&got);
        ASSERT_NE(done, nullptr) << "admin '" << value << "'";
        EXPECT_EQ(done->status, 2);
        EXPECT_EQ(done->err.substr(0, done->err.find('\n')),
                  "tovimo-widgets: Invalid admin address '" + std::string(value) +
                      "': give PORT, ADDRESS:PORT or [IPV6]:PORT.");
    }
    // A host must not be empty or contain a space, a slash or a line break. These cases check that
    // parsing stops, not the wording.
    for (const auto& name : {"", "a b", "evil/x", "x\r\nHost: y"}) {
        const auto got = ParseCommandLine(Args({"--admin", "8079", "--admin-host", name}));
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(got)) << "host '" << name << "'";
    }
    // Proxies by address, written as a connection's address is, so that they compare.
    const auto proxies = ParseCommandLine(
        Args({"--admin", "8079", "--admin-proxy", "127.0.0.1", "--admin-proxy", "0:0::1"}));
    ASSERT_TRUE(std::holds_alternative<CommandLine>(proxies));
    // The second proxy was given as 0:0::1 and is stored in its shortest form, ::1. Without that,
    // a plain string comparison with a connection's address would miss it.
    EXPECT_EQ(std::get<CommandLine>(proxies).adminProxies,
              (std::vector<std::string>{"127.0.0.1", "::1"}));
    // A proxy is a bare address: no name, no port and no brackets, even for IPv6.
    for (const auto& address : {"", "proxy.example", "127.0.0.1:80", "[::1]"}) {
        const auto got = ParseCommandLine(Args({"--admin", "8079", "--admin-proxy", address}));
        const auto* done = std::get_if<CommandLineExit>(&got);
        ASSERT_NE(done, nullptr) << "proxy '" << address << "'";
        EXPECT_NE(done->err.find("Invalid admin proxy address"), std::string::npos) << done->err;
    }
}

} // namespace
