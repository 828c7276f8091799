// One connection's bytes through request handling, as the server runs it: parser, limits,
// routing, downloads and the widget list, over a catalogue of a few packages. The first byte
// chooses how the rest arrives (in pieces of 1 to 63 bytes, or 0: at once) and, by bit 6, whether
// the connection is IPv6. Every answer must be well formed: the status line, then only the
// headers in their order, and exactly the body the length announces (none after HEAD).

#include "catalogue.h"
#include "connection.h"
#include "memory_transport.h"
#include "request_handler.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using namespace tovimo;

struct Fixture {
    Fixture() {
        char pattern[] = "/tmp/tovimo-fuzz-request-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        root = pattern;
        widgets = root / "widgets";
        std::filesystem::create_directories(widgets / "sub");
        std::filesystem::create_directories(widgets / "folder.zip");
        std::ofstream(widgets / "a.zip") << "package a";
        std::ofstream(widgets / "sub" / "b.zip") << std::string(3000, 'b');
        std::ofstream(widgets / "empty.zip");
        const struct {
            const char* text;
            const char* native;
            bool checked;
            const char* title;
        } rows[] = {
            {"a.zip", "a.zip", true, "Package A"},  {"sub\\b.zip", "sub/b.zip", false, "B"},
            {"sub\\b.zip", "sub/b.zip", true, ""},  {"empty.zip", "empty.zip", true, "Caf\xc3\xa9"},
            {"gone.zip", "gone.zip", true, "Gone"}, {"folder.zip", "folder.zip", true, "Folder"},
        };
        for (const auto& r : rows) {
            const int row = catalogue.AddRow(r.text, r.native, r.checked);
            catalogue.StoreRead(row, r.title, "1", "d", {});
        }
        context = std::make_unique<ServiceContext>(
            ServiceContext{access, widgets.string() + "/", widgets});
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
    std::filesystem::path widgets;
    Catalogue catalogue;
    CatalogueAccess access{catalogue};
    std::unique_ptr<ServiceContext> context;
};

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The answer's shape: status line, Connection, then optionally Content-Type, then optionally
// Content-Length, the empty line, and a body of the announced length (or none at all).
bool WellFormed(std::string_view out) {
    const size_t end = out.find("\r\n\r\n");
    if (!StartsWith(out, "HTTP/1.1 ") || end == std::string_view::npos) {
        return false;
    }
    std::string_view head = out.substr(0, end + 2);
    const std::string_view body = out.substr(end + 4);
    static constexpr std::string_view statuses[] = {
        "HTTP/1.1 200 OK\r\n", "HTTP/1.1 404 Not Found\r\n",
        "HTTP/1.1 500 Internal Server Error\r\n", "HTTP/1.1 413 Content Too Large\r\n",
        "HTTP/1.1 431 Request Header Fields Too Large\r\n"};
    bool known = false;
    for (const auto status : statuses) {
        if (StartsWith(head, status)) {
            head.remove_prefix(status.size());
            known = true;
            break;
        }
    }
    if (!known || !StartsWith(head, "Connection: close\r\n")) {
        return false;
    }
    head.remove_prefix(19);
    for (const std::string_view type : {"application/xml", "application/zip", "application/html"}) {
        const std::string line = "Content-Type: " + std::string(type) + "\r\n";
        if (StartsWith(head, line)) {
            head.remove_prefix(line.size());
            break;
        }
    }
    if (head.empty()) {
        return body.empty();
    }
    if (!StartsWith(head, "Content-Length: ")) {
        return false;
    }
    head.remove_prefix(16);
    const std::string length(head.substr(0, head.size() - 2));
    if (head.substr(head.size() - 2) != "\r\n" || length.empty() ||
        length.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    return body.empty() || body.size() == std::stoull(length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (size == 0) {
        return 0;
    }
    const size_t piece = data[0] & 0x3f;
    const bool ipv6 = (data[0] & 0x40) != 0;
    MemoryTransport transport(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                              piece, ipv6);
    const Ending ending =
        ServeConnection(transport, *fixture.context,
                        Deadlines{Clock::now() + std::chrono::hours(1), std::chrono::hours(1)});
    const bool answered = !transport.output.empty();
    if ((ending == Ending::Drop) == answered || (answered && !WellFormed(transport.output))) {
        __builtin_trap();
    }
    return 0;
}
