// One connection's bytes through the admin listener's handler, as the server runs it: the
// admin listener's limits, sign-in, the Host and Origin checks, the API and its JSON bodies, over
// a core with a few packages. The first byte chooses how the rest arrives (as in fuzz_request).
// Every answer must be well formed and carry the security headers; an input never signs in
// unless it holds the token, and the core is never changed without it. A request refused from
// its head is answered before any more of its bytes are read, and never with success.

#include "admin_face.h"
#include "admin_handler.h"
#include "admin_link.h"
#include "connection.h"
#include "core.h"
#include "memory_transport.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace tovimo;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

struct Fixture {
    Fixture() {
        char pattern[] = "/tmp/tovimo-fuzz-admin-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        root = pattern;
        std::filesystem::create_directories(root / "widgets" / "sub");
        std::ofstream(root / "widgets" / "a.zip") << "not a zip";
        std::ofstream(root / "widgets" / "sub" / "b.zip") << "nor this";
        core = std::make_unique<Core>(root, ServerOptions{0, true});
        core->Create();
        core->ScanWidgets();
        while (core->Scanning()) {
            QCoreApplication::sendPostedEvents();
        }
        link = std::make_shared<AdminLink>(*core);
        link->Update();
        AdminHandlerOptions options;
        options.token = kToken;
        options.hosts = {"127.0.0.1", "localhost", "::1"};
        options.files = {
            {"index.html", "<p>page</p>"}, {"signin.html", "<form></form>"}, {"admin.js", "1"}};
        // Nothing waits: a change is run below, after the request, as the core's thread would.
        options.longPoll = std::chrono::milliseconds(0);
        options.callDeadline = std::chrono::milliseconds(0);
        options.lockoutLimit = 1 << 30; // every input comes from one address
        handler = std::make_unique<AdminHandler>(link, options);
        limits = AdminListenerLimits();
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
    std::unique_ptr<Core> core;
    std::shared_ptr<AdminLink> link;
    std::unique_ptr<AdminHandler> handler;
    ListenerLimits limits;
};

bool Has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_admin_request";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Fixture fixture;
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    MemoryTransport transport(input, data[0] & 0x3f, (data[0] & 0x40) != 0);
    const bool quiet = !fixture.core->Scanning(); // a rescan changes the rows by itself
    const uint64_t before = fixture.core->Widgets().Version();
    Served served;
    const Ending ending = ServeConnection(
        transport, *fixture.handler, fixture.limits,
        Deadlines{Clock::now() + std::chrono::hours(1), std::chrono::hours(1)}, &served);
    QCoreApplication::sendPostedEvents(); // changes that timed out never run
    const std::string& out = transport.output;
    const bool answered = !out.empty();
    const size_t end = out.find("\r\n\r\n");
    const bool wellFormed = out.rfind("HTTP/1.1 ", 0) == 0 && end != std::string::npos &&
                            Has(out.substr(0, end), "\r\nContent-Security-Policy: default-src "
                                                    "'self'\r\n") &&
                            Has(out.substr(0, end), "\r\nX-Frame-Options: DENY\r\n");
    const bool signedIn = Has(out.substr(0, end == std::string::npos ? 0 : end), "Set-Cookie: "
                                                                                 "tovimo_admin=") &&
                          !Has(out, "Max-Age=0");
    // Where the head ends, at the latest (a parser may take a bare LF as a line's end).
    const size_t headEnd = std::min(input.find("\r\n\r\n") + 4, input.find("\n\n") + 2);
    const size_t piece = data[0] & 0x3f;
    const bool readPastHead =
        served.fromHead && piece != 0 && headEnd > 1 && transport.Consumed(input) > headEnd + piece;
    if (served.fromHead && served.status < 300 && served.status != 0) {
        __builtin_trap();
    }
    if (readPastHead || (ending == Ending::Drop) == answered || (answered && !wellFormed) ||
        (signedIn && !Has(input, kToken)) ||
        (quiet && !fixture.core->Scanning() && fixture.core->Widgets().Version() != before &&
         !Has(input, kToken))) {
        __builtin_trap();
    }
    return 0;
}
