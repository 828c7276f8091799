/*
 * Gives the service tests their surroundings: temporary folders, files with chosen or computable
 * content, a blocking socket client, the expected answers as text and a server fixture. File
 * writers share CreateForWriting, which also makes missing parent folders. Setup that fails throws
 * std::runtime_error or a filesystem error rather than letting a test go on with half of it.
 * ServerFixture ties the parts together: construct it, add packages, call Start(), then talk to
 * the server with Client or Exchange and compare with Answer.
 */
#include "support.h"

#include "file_handle.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tovimo::test {

// The condition is tried before the clock is looked at, so it runs at least once. The 30 seconds
// limit the polling only; a `done` that blocks is not interrupted.
bool Eventually(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Opens an instance and gives it back at once, so the probe does not use up one of those it is
// counting on. The result holds for this moment only, as other processes draw on the same limit.
bool InotifyAvailable() {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp overwrites the six X in place, so it needs a writable string, and path_ is taken
    // from that string afterwards.
    std::string pattern = (fs::temp_directory_path() / "tovimo-svc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing. remove_all deletes symbolic
    // links without following them, so a test's link to another folder does not take that folder's
    // content along.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// A file created (or emptied) for writing; a test cannot go on without it.
FileHandle CreateForWriting(const fs::path& file) {
    fs::create_directories(file.parent_path());
    // O_TRUNC empties an existing file but keeps its inode, so other hard links to it see the new
    // content too.
    FileHandle fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        throw std::runtime_error(std::string("open failed: ") + std::strerror(errno));
    }
    return fd;
}

// write may take fewer bytes than offered, so the rest is offered again: of 10 bytes with 4 taken,
// the next call gets the remaining 6. Size 0 makes no call at all.
void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) {
            throw std::runtime_error("write failed");
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

void WriteFile(const fs::path& file, std::string_view bytes) {
    const FileHandle fd = CreateForWriting(file);
    WriteAll(fd.Get(), bytes.data(), bytes.size());
}

void WriteSparseFile(const fs::path& file, uint64_t size) {
    const FileHandle fd = CreateForWriting(file);
    // Extending an empty file leaves a hole that reads back as zeros.
    if (::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
        throw std::runtime_error("ftruncate failed");
    }
}

namespace {

// Unsigned arithmetic wraps modulo 2^64, and as the factor is odd, different indexes give
// different words. The + 1 keeps word 0 from being all zeros, which would look like a hole.
uint64_t PatternWord(uint64_t index) {
    return (index + 1) * 0x9E3779B97F4A7C15ull;
}

} // namespace

// Takes the lowest byte of a word first, whatever the byte order of the machine. Offset 10 is byte
// 2 of word 1: 0x3C6EF372FE94F82A shifted right by 16 ends in 0x94.
unsigned char PatternByte(uint64_t offset) {
    return static_cast<unsigned char>(PatternWord(offset / 8) >> (8 * (offset % 8)));
}

void FillPattern(char* out, uint64_t offset, size_t size) {
    // Whole words where possible: the sanitizers make a byte loop over 200 MB slow.
    size_t i = 0;
    // Single bytes up to the next word boundary of the pattern, counted from `offset` and not from
    // the address of `out`. With offset 5 and size 20 that is 3 bytes, then two whole words, then
    // 1 byte left for the last loop.
    for (; i < size && (offset + i) % 8 != 0; ++i) {
        out[i] = static_cast<char>(PatternByte(offset + i));
    }
    for (; i + 8 <= size; i += 8) {
        const uint64_t word = PatternWord((offset + i) / 8);
        unsigned char bytes[8];
        for (int b = 0; b < 8; ++b) {
            // Must give the same byte order as PatternByte, or the whole words would disagree with
            // the bytes at either end.
            bytes[b] = static_cast<unsigned char>(word >> (8 * b));
        }
        // out + i need not be aligned for a 64-bit store, so the bytes are copied.
        std::memcpy(out + i, bytes, 8);
    }
    for (; i < size; ++i) {
        out[i] = static_cast<char>(PatternByte(offset + i));
    }
}

bool MatchesPattern(const char* data, uint64_t offset, size_t size) {
    // Holds a second copy of `size` bytes while comparing.
    std::vector<char> expected(size);
    FillPattern(expected.data(), offset, size);
    return std::memcmp(expected.data(), data, size) == 0;
}

void WritePatternFile(const fs::path& file, uint64_t size) {
    const FileHandle fd = CreateForWriting(file);
    std::vector<char> block(1 << 20);
    // `at` is passed on as the pattern offset, so the pattern runs on across blocks. A file of 2.5
    // MiB is written as 1, 1 and 0.5 MiB; size 0 leaves an empty file.
    for (uint64_t at = 0; at < size; at += block.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
        FillPattern(block.data(), at, n);
        WriteAll(fd.Get(), block.data(), n);
    }
}

// Takes numeric addresses only, IPv4 tried first and then IPv6; there is no name lookup. When the
// constructor throws, the destructor does not run, so the failing paths after socket() close the
// descriptor themselves.
Client::Client(const std::string& address, uint16_t port, std::chrono::milliseconds receiveTimeout,
               std::optional<int> receiveBuffer, const std::string& from) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        len = sizeof *a4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        len = sizeof *a6;
    } else {
        throw std::runtime_error("bad address " + address);
    }
    fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error("socket failed");
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(receiveTimeout).count();
    // Seconds and microseconds go in separate fields: 1500 ms becomes 1 s and 500000 us. A timeout
    // of zero would mean waiting without limit.
    const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Set before connect, because the TCP window scaling is settled during the handshake.
    if (receiveBuffer) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receiveBuffer, sizeof(int));
    }
    // The source address is IPv4 only, so `from` goes with an IPv4 server address. Its port stays
    // 0, which lets the kernel pick one.
    if (!from.empty()) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            // Saved first, since close may overwrite errno before the message is built.
            const int err = errno;
            ::close(fd_);
            throw std::runtime_error("bind to " + from + " failed: " + std::strerror(err));
        }
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        const int err = errno;
        ::close(fd_);
        throw std::runtime_error("connect to " + address + " failed: " + std::strerror(err));
    }
}

Client::~Client() {
    ::close(fd_);
}

void Client::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the server into an error and thus an
        // exception; otherwise SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

long Client::Read(char* buf, size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, size, 0);
        // Only an interruption by a signal is tried again. A timeout comes back from recv as an
        // error as well and ends in -1.
        if (n >= 0 || errno != EINTR) {
            return n < 0 ? -1 : static_cast<long>(n);
        }
    }
}

std::string Client::ReadAll() {
    std::string out;
    char buf[65536];
    for (;;) {
        // The timeout applies to a single read, so a slow answer that keeps coming is not cut off.
        // What has arrived is returned however the connection ended.
        const long n = Read(buf, sizeof buf);
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// Counts on the server closing after its answer; if it kept the connection open, ReadAll would
// wait out the 30 second default.
std::string Exchange(const std::string& address, uint16_t port, std::string_view request) {
    Client client(address, port);
    client.Send(request);
    return client.ReadAll();
}

std::string Answer(int status, std::string_view contentType, std::string_view body) {
    // Any status other than 200 and 404 gets the reason text of a 500.
    const char* reason = status == 200   ? "OK"
                         : status == 404 ? "Not Found"
                                         : "Internal Server Error";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += "Connection: close\r\n";
    if (!contentType.empty()) {
        out += "Content-Type: " + std::string(contentType) + "\r\n";
    }
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

std::string NotFound() {
    return "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: application/html\r\n"
           "Content-Length: 9\r\n\r\nNot Found";
}

std::string ListDocument(std::string_view entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rsp stat=\"ok\">\n<list>\n" +
           std::string(entries) + "</list>\n</rsp>\n";
}

std::string ListEntry(std::string_view id, std::string_view title, std::string_view size,
                      std::string_view host, int row) {
    std::string out;
    out += "\t<widget id=\"" + std::string(id) + "\">\n";
    out += "\t\t<title>" + std::string(title) + "</title>\n";
    out += "\t\t<compression size=\"" + std::string(size) + "\" type=\"zip\"/>\n";
    out += "\t\t<description></description>\n";
    out += "\t\t<download>http://" + std::string(host) + "/widgets/" + std::to_string(row) + "/" +
           std::string(id) + ".zip</download>\n";
    out += "\t</widget>\n";
    return out;
}

// Turns sub\deep\b.zip into sub/deep/b.zip. On POSIX a backslash is an ordinary character, so
// without this the path would name one oddly named file.
fs::path NativeOf(const std::string& fileName) {
    std::string native = fileName;
    for (char& c : native) {
        if (c == '\\') {
            c = '/';
        }
    }
    return native;
}

ServerOptions ServerFixture::Options() {
    ServerOptions options;
    options.port = 0;
    options.loopbackOnly = true;
    return options;
}

ServerFixture::ServerFixture(ServerOptions options)
    : widgets(temp.Path() / "widgets"), options_(options) {
    fs::create_directories(widgets);
    dirText_ = widgets.string() + "/";
    server = std::make_unique<HttpServer>(catalogue, options_);
}

int ServerFixture::AddPackage(const std::string& fileName, bool checked,
                              std::optional<std::string> content, const std::string& title) {
    // With nullopt the row exists but its file does not; an empty string would create a file of 0
    // bytes instead.
    if (content) {
        WriteFile(File(fileName), *content);
    }
    const int row = catalogue.AddRow(fileName, NativeOf(fileName), checked);
    catalogue.StoreRead(row, title, "1.0", "description of " + fileName, {});
    return row;
}

fs::path ServerFixture::File(const std::string& fileName) const {
    return widgets / NativeOf(fileName);
}

// Hands over the same folder twice, as text ending in a slash and as a path.
void ServerFixture::Start() {
    server->Start(dirText_, widgets);
}

} // namespace tovimo::test
