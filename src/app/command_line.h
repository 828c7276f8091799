#pragma once
// The program's command line: what to run, or what to print before exiting at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovimo {

// What "--version" prints: the build's version, the one the package carries.
inline constexpr const char* kVersionText = "Tovimo Widgets " TOVIMO_VERSION;

struct CommandLine {
    bool headless = false;
    uint16_t port = 80;
    // The folder that holds "widgets" and "selected.txt"; none: the executable's folder.
    // Always absolute.
    std::optional<std::filesystem::path> folder;
    bool quiet = false; // no request log
    // --admin [ADDRESS:]PORT: the admin page's listener; none: no admin page.
    struct AdminAddress {
        std::string address = "127.0.0.1"; // IPv4 or IPv6 text, without brackets
        uint16_t port = 0;                 // 0: a free port, told at start
    };
    std::optional<AdminAddress> admin{};
    std::vector<std::string> adminHosts{};    // --admin-host, in order
    std::vector<std::string> adminProxies{};  // --admin-proxy, as addresses in textual form
    uint64_t maxUpload = uint64_t{256} << 20; // --max-upload: the largest package an upload brings
};

// Help, version or a bad command line: print `out` on stdout and `err` on stderr, exit with
// `status`, start nothing.
struct CommandLineExit {
    int status = 0;
    std::string out;
    std::string err;
};

using CommandLineResult = std::variant<CommandLine, CommandLineExit>;

// Parses the arguments as the process received them (bytes; the first is the program's name).
// A relative folder is taken from the current working folder.
CommandLineResult ParseCommandLine(const std::vector<std::string>& arguments);

// "SIZE" of --max-upload: bytes, or a number followed by K, M or G (powers of 1024); nothing
// when it is none of these, is 0 or does not fit.
std::optional<uint64_t> ParseSize(std::string_view text);

// What main() does with a parse that ends the program (help, version, a bad command line):
// writes its texts to stdout and stderr and gives its status; nothing for a command line to run.
std::optional<int> AnswerWithoutRunning(const CommandLineResult& parsed);

} // namespace tovimo
