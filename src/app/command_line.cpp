/*
 * Turns the process's arguments into either the options of a run or a text and status to exit
 * with. ParseCommandLine lets Qt split the options, then checks each value with the small parsers
 * above it, and the first bad one ends the parse with a message and the usage text. Nothing is
 * printed while parsing: AnswerWithoutRunning writes the texts afterwards, so the result can be
 * examined without output. Text passes through Qt as Latin-1 both ways, which keeps the original
 * bytes.
 */
#include "command_line.h"

#include <QCommandLineParser>
#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

namespace tovimo {

namespace {

// Set apart from the 0 of help and version, so that a script can tell a bad command line from an
// answered question.
constexpr int kUsageStatus = 2;

// Arguments go through the parser as Latin-1, one character per byte: option names are ASCII,
// and a folder name that is not valid UTF-8 comes back byte for byte.
QString FromBytes(const std::string& bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The way back from FromBytes. It loses nothing as long as the text holds no character above
// U+00FF, which is so for anything FromBytes made.
std::string ToBytes(const QString& text) {
    return text.toLatin1().toStdString();
}

// The last part of the path the program was started by: "/usr/bin/foo" gives "foo", and "foo"
// stays as it is. A fixed name stands in when there are no arguments or the first is empty.
std::string ProgramName(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments.front().empty()) {
        return "tovimo-widgets";
    }
    const std::string& path = arguments.front();
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The parser names the program after the application object when there is one; the usage
// line names it after the command that ran.
std::string Usage(const QCommandLineParser& parser, const std::string& program) {
    std::string text = ToBytes(parser.helpText());
    // Only the first line of the help text is replaced. The rest is taken from the line feed
    // onwards, so the new first line needs no line end of its own unless there was just one line.
    const auto lineEnd = text.find('\n');
    return "Usage: " + program + " [options]" +
           (lineEnd == std::string::npos ? std::string("\n") : text.substr(lineEnd));
}

// Digits only, from `lowest` to 65535. from_chars skips no blanks and takes no sign here, so " 80"
// and "+80" fail, and "80x" fails because reading stops before the end. "65536" is read but is out
// of range, while a number too large for `unsigned` comes back as an error in `ec`.
std::optional<uint16_t> ParsePort(const std::string& text, unsigned lowest = 1) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end || value < lowest || value > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

// "[ADDRESS:]PORT", "[IPV6]:PORT"; the port may be 0 (any free port).
std::optional<CommandLine::AdminAddress> ParseAdminAddress(const std::string& text) {
    CommandLine::AdminAddress out;
    std::string portText = text;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:8080" the bracket is found at 4, so the address is the 3 characters from 1,
        // "::1", and the port starts at 6. Brackets without a port after them are refused.
        const auto close = text.find("]:");
        if (close == std::string::npos) {
            return std::nullopt;
        }
        out.address = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        in6_addr a6{};
        if (::inet_pton(AF_INET6, out.address.c_str(), &a6) != 1) {
            return std::nullopt;
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        // Only IPv4 gets through here. An IPv6 address without brackets, such as "::1:8080", is
        // cut at its last colon, and "::1" then fails as IPv4. ":8080" fails too, its address
        // being empty; a port alone has no colon and keeps the default address.
        out.address = text.substr(0, colon);
        portText = text.substr(colon + 1);
        in_addr a4{};
        if (::inet_pton(AF_INET, out.address.c_str(), &a4) != 1) {
            return std::nullopt;
        }
    }
    // Lowest 0 here, unlike --port, because 0 asks for any free port.
    const auto port = ParsePort(portText, 0);
    if (!port) {
        return std::nullopt;
    }
    out.port = *port;
    return out;
}

// A host name as a Host header may carry it: letters, digits, '-', '.', and ':' or brackets for
// an IPv6 address.
bool IsHostName(const std::string& name) {
    // 253 characters is the longest a DNS name can be in text form.
    if (name.empty() || name.size() > 253) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '[' ||
                        c == ']';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// An IPv4 or IPv6 address in the form a connection's address is written in; nothing for others.
std::optional<std::string> CanonicalAddress(const std::string& text) {
    // Sixteen bytes hold an IPv6 address; an IPv4 one fills the first four. Going to bytes and
    // back leaves one spelling for each address, so "0:0:0:0:0:0:0:1" becomes "::1" and can be
    // compared as text.
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN] = "";
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        ::inet_ntop(AF_INET, bytes, out, sizeof out);
    } else if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        ::inet_ntop(AF_INET6, bytes, out, sizeof out);
    } else {
        return std::nullopt;
    }
    return std::string(out);
}

} // namespace

// Help and version are answered before the values are looked at, so "--help --port x" prints the
// help. An option the parser does not know comes earlier still and is an error even beside --help.
CommandLineResult ParseCommandLine(const std::vector<std::string>& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lists the widget packages below the folder \"widgets\" and serves the ticked ones\n"
        "over HTTP at /widgetlist.xml; the ticks are kept in \"selected.txt\" beside it."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("Run without a window."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Listen on TCP port N (1-65535, default 80)."),
                                  QStringLiteral("N"));
    const QCommandLineOption folder(
        QStringLiteral("folder"),
        QStringLiteral("The folder that holds \"widgets\" and \"selected.txt\" (default: the "
                       "executable's folder)."),
        QStringLiteral("DIR"));
    const QCommandLineOption quiet(QStringLiteral("quiet"),
                                   QStringLiteral("Do not log the requests."));
    const QCommandLineOption admin(
        QStringLiteral("admin"),
        QStringLiteral("Serve the admin page on [ADDRESS:]PORT (ADDRESS 127.0.0.1 by default; "
                       "[::1]:PORT for IPv6; PORT 0 picks a free one)."),
        QStringLiteral("[ADDRESS:]PORT"));
    const QCommandLineOption adminHost(
        QStringLiteral("admin-host"),
        QStringLiteral("Also accept NAME as the admin page's host, e.g. that of a reverse proxy "
                       "in front (repeatable)."),
        QStringLiteral("NAME"));
    const QCommandLineOption adminProxy(
        QStringLiteral("admin-proxy"),
        QStringLiteral("Believe \"X-Forwarded-Proto: https\" from the proxy at ADDRESS in front "
                       "of the admin page: its cookie is then Secure (repeatable)."),
        QStringLiteral("ADDRESS"));
    const QCommandLineOption maxUpload(
        QStringLiteral("max-upload"),
        QStringLiteral("The largest package the admin page takes in one upload: bytes, or with "
                       "K, M or G (default 256M)."),
        QStringLiteral("SIZE"));
    for (const auto* option : {&help, &version, &headless, &port, &folder, &quiet, &admin,
                               &adminHost, &adminProxy, &maxUpload}) {
        parser.addOption(*option);
    }

    const std::string program = ProgramName(arguments);
    // Each refusal has the same form, the program's name and the reason, then the usage, all meant
    // for stderr. It captures by reference and so must not outlive this call.
    const auto bad = [&](const std::string& line) {
        return CommandLineExit{
            kUsageStatus, {}, program + ": " + line + "\n" + Usage(parser, program)};
    };

    QStringList list;
    for (const auto& argument : arguments) {
        list.append(FromBytes(argument));
    }
    // The parser takes the first entry for the program's name and does not accept an empty list.
    if (list.isEmpty()) {
        list.append(QString::fromStdString(program));
    }
    // parse() reports back, where process() would print and end the process by itself.
    if (!parser.parse(list)) {
        const std::string error = ToBytes(parser.errorText());
        return bad(error.substr(0, error.find('\n')));
    }
    if (parser.isSet(help)) {
        return CommandLineExit{0, Usage(parser, program), {}};
    }
    if (parser.isSet(version)) {
        return CommandLineExit{0, std::string(kVersionText) + "\n", {}};
    }
    if (const QStringList extra = parser.positionalArguments(); !extra.isEmpty()) {
        return bad("Unexpected argument '" + ToBytes(extra.front()) + "'.");
    }

    CommandLine options;
    options.headless = parser.isSet(headless);
    options.quiet = parser.isSet(quiet);
    if (parser.isSet(port)) {
        // When an option is repeated, value() gives the last one, so "--port 80 --port 81" listens
        // on 81. The options read with values() keep all of theirs, in order.
        const std::string text = ToBytes(parser.value(port));
        const auto number = ParsePort(text);
        if (!number) {
            return bad("Invalid port '" + text + "': give a number from 1 to 65535.");
        }
        options.port = *number;
    }
    if (parser.isSet(admin)) {
        const std::string text = ToBytes(parser.value(admin));
        options.admin = ParseAdminAddress(text);
        if (!options.admin) {
            return bad("Invalid admin address '" + text +
                       "': give PORT, ADDRESS:PORT or [IPV6]:PORT.");
        }
    }
    for (const QString& value : parser.values(adminHost)) {
        const std::string name = ToBytes(value);
        if (!IsHostName(name)) {
            return bad("Invalid admin host name '" + name + "'.");
        }
        options.adminHosts.push_back(name);
    }
    for (const QString& value : parser.values(adminProxy)) {
        const auto address = CanonicalAddress(ToBytes(value));
        if (!address) {
            return bad("Invalid admin proxy address '" + ToBytes(value) +
                       "': give an IPv4 or IPv6 address.");
        }
        options.adminProxies.push_back(*address);
    }
    if (parser.isSet(maxUpload)) {
        const std::string text = ToBytes(parser.value(maxUpload));
        const auto size = ParseSize(text);
        if (!size) {
            return bad("Invalid upload size '" + text +
                       "': give bytes, or a number with K, M or G, e.g. 512M.");
        }
        options.maxUpload = *size;
    }
    if (parser.isSet(folder)) {
        const std::string text = ToBytes(parser.value(folder));
        // Tested before absolute(), so that the outcome does not hang on how the library treats an
        // empty path.
        if (text.empty()) {
            return bad("The folder given with --folder is empty.");
        }
        std::error_code ec;
        auto absolute = std::filesystem::absolute(std::filesystem::path(text), ec);
        if (ec) {
            return bad("Cannot resolve the folder '" + text + "': " + ec.message() + ".");
        }
        // Works on the text alone: "/srv/a/../b" becomes "/srv/b". The folder need not exist at
        // this point.
        options.folder = absolute.lexically_normal();
    }
    return options;
}

std::optional<uint64_t> ParseSize(std::string_view text) {
    uint64_t number = 0;
    // Reading stops at the first character that is no digit, and r.ptr then marks where the unit
    // starts. Text without leading digits leaves nothing to read and is refused, as is a number
    // beyond 64 bits.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), number);
    if (r.ec != std::errc() || r.ptr == text.data() || number == 0) {
        return std::nullopt;
    }
    // The unit must be the whole rest: "512M" leaves "M" and gives 512 << 20 = 536870912, while
    // "5MB" leaves "MB" and is refused.
    std::string_view unit(r.ptr, static_cast<size_t>(text.data() + text.size() - r.ptr));
    int shift = 0;
    if (unit == "K" || unit == "k") {
        shift = 10;
    } else if (unit == "M" || unit == "m") {
        shift = 20;
    } else if (unit == "G" || unit == "g") {
        shift = 30;
    } else if (!unit.empty()) {
        return std::nullopt;
    }
    // Compares before shifting, since the shift would drop high bits without a sign. With G the
    // largest number that fits is 17179869183, which is 2^34 - 1.
    if (number > (std::numeric_limits<uint64_t>::max() >> shift)) {
        return std::nullopt;
    }
    return number << shift;
}

std::optional<int> AnswerWithoutRunning(const CommandLineResult& parsed) {
    const auto* done = std::get_if<CommandLineExit>(&parsed);
    if (done == nullptr) {
        return std::nullopt;
    }
    // One of the two texts may be empty, and then nothing is written to its stream. The flush
    // makes the text visible even if the process ends without closing its streams.
    for (const auto& [stream, text] : {std::pair{stdout, &done->out}, {stderr, &done->err}}) {
        std::fwrite(text->data(), 1, text->size(), stream);
        std::fflush(stream);
    }
    return done->status;
}

} // namespace tovimo
