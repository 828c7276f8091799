#pragma once
// Fixtures for the service tests: temporary folders, package files and raw client sockets.

#include "catalogue.h"
#include "http_server.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovimo::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Polls `done` until it holds; fails after a generous while (a hang, not a slow machine).
bool Eventually(const std::function<bool()>& done);

// Inotify instances are counted per user across the machine; without one the size watch never
// vouches, and its tests have nothing to check.
bool InotifyAvailable();

void WriteFile(const std::filesystem::path& file, std::string_view bytes);
// A file of `size` bytes that exist only as a size (no blocks written).
void WriteSparseFile(const std::filesystem::path& file, uint64_t size);
// A file whose every byte follows from its offset (PatternByte), so misplaced bytes show.
void WritePatternFile(const std::filesystem::path& file, uint64_t size);
unsigned char PatternByte(uint64_t offset);
// The pattern's bytes [offset, offset + size) into `out`.
void FillPattern(char* out, uint64_t offset, size_t size);
// Whether `data` holds the pattern's bytes [offset, offset + size).
bool MatchesPattern(const char* data, uint64_t offset, size_t size);

// A connected client socket, closed on destruction. Reads time out after `receiveTimeout`. With
// `from`, it connects from that address (127.0.0.2: another client on loopback).
class Client {
public:
    Client(const std::string& address, uint16_t port,
           std::chrono::milliseconds receiveTimeout = std::chrono::seconds(30),
           std::optional<int> receiveBuffer = std::nullopt, const std::string& from = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    int Fd() const { return fd_; }
    void Send(std::string_view bytes);
    // Everything until the server closes (or the read times out, or the connection resets).
    std::string ReadAll();
    // One read: > 0 bytes, 0 at a clean end, -1 on timeout or reset.
    long Read(char* buf, size_t size);

private:
    int fd_ = -1;
};

// Sends `request` on a fresh connection and returns the whole answer.
std::string Exchange(const std::string& address, uint16_t port, std::string_view request);

// The wire form of an answer with a body.
std::string Answer(int status, std::string_view contentType, std::string_view body);
// The exact 404 answer.
std::string NotFound();
// The widget list head and tail around the entries given.
std::string ListDocument(std::string_view entries);
// One entry of the widget list.
std::string ListEntry(std::string_view id, std::string_view title, std::string_view size,
                      std::string_view host, int row);

// A catalogue, a widgets folder in a temporary directory and a server on loopback.
class ServerFixture {
public:
    explicit ServerFixture(ServerOptions options = Options());
    static ServerOptions Options();
    // Adds a package row; writes `content` to the file unless it is nullopt.
    int AddPackage(const std::string& fileName, bool checked, std::optional<std::string> content,
                   const std::string& title = {});
    std::filesystem::path File(const std::string& fileName) const;
    std::string DirText() const { return dirText_; }
    void Start();

    TempDir temp;
    std::filesystem::path widgets;
    Catalogue catalogue;
    std::unique_ptr<HttpServer> server;

private:
    std::string dirText_;
    ServerOptions options_;
};

// A relative package path as the file system sees it (backslashes become slashes).
std::filesystem::path NativeOf(const std::string& fileName);

} // namespace tovimo::test
