#pragma once
// A connection's bytes from memory: the request arrives in pieces of `piece` bytes (0: at once),
// the answer is collected in `output`.

#include "connection.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unistd.h>

namespace tovimo {

class MemoryTransport final : public Transport {
public:
    MemoryTransport(std::string_view input, size_t piece, bool ipv6)
        : input_(input), piece_(piece), ipv6_(ipv6) {}

    long Receive(char* buf, size_t size, Clock::time_point) override {
        size_t n = std::min(size, input_.size());
        if (piece_ != 0) {
            n = std::min(n, piece_);
        }
        input_.copy(buf, n);
        input_.remove_prefix(n);
        return static_cast<long>(n);
    }
    bool Send(std::string_view head, std::string_view body, bool) override {
        output.append(head).append(body);
        return true;
    }
    bool SendFile(int fd, uint64_t size) override {
        std::string bytes(size, '\0');
        if (::pread(fd, bytes.data(), size, 0) != static_cast<ssize_t>(size)) {
            return false;
        }
        output += bytes;
        return true;
    }
    std::string LocalHost() override { return ipv6_ ? "::1" : "127.0.0.1"; }
    // Bytes of the input read so far.
    size_t Consumed(std::string_view whole) const { return whole.size() - input_.size(); }

    std::string output;

private:
    std::string_view input_;
    size_t piece_;
    bool ipv6_;
};

} // namespace tovimo
