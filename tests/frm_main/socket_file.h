#pragma once
// A UNIX socket bound where a file is expected: it exists, is no folder, and cannot be opened.
// (Tests run as root, so permissions cannot make a file unreadable.)

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class SocketFile {
public:
    explicit SocketFile(const std::filesystem::path& p) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string s = p.string();
        EXPECT_LT(s.size(), sizeof(addr.sun_path));
        s.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << s;
    }
    ~SocketFile() { ::close(fd_); }
    SocketFile(const SocketFile&) = delete;
    SocketFile& operator=(const SocketFile&) = delete;

private:
    int fd_;
};
