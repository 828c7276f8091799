#pragma once
// Working buffers kept per thread by decoders that run once per icon, one icon after another.

#include <cstddef>
#include <memory>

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

// Room for bytes about to be written, grown when asked for more and never zeroed: a size that a
// file merely claims costs address space only, until bytes really arrive.
class ScratchBytes {
public:
    char* Room(std::size_t size) {
        if (size > capacity_) {
            data_ = std::make_unique_for_overwrite<char[]>(size);
            capacity_ = size;
        }
        return data_.get();
    }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
};

} // namespace tovimo
