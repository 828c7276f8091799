#pragma once
// Working buffers kept per thread by decoders that run once per icon, one icon after another.

#include <cstddef>

namespace tovimo {

// Gives a kept buffer back when a large picture grew it, so that one hostile picture does not
// leave megabytes held by a thread for as long as it lives.
template <class Buffer> class TrimAfterUse {
public:
    explicit TrimAfterUse(Buffer& b) : b_(b) {}
    ~TrimAfterUse() {
        if (b_.capacity() * sizeof(typename Buffer::value_type) > kKept) {
            Buffer().swap(b_);
        }
    }
    TrimAfterUse(const TrimAfterUse&) = delete;
    TrimAfterUse& operator=(const TrimAfterUse&) = delete;

private:
    static constexpr std::size_t kKept = std::size_t{1} << 20;
    Buffer& b_;
};

} // namespace tovimo
