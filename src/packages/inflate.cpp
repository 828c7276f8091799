#include "inflate.h"

#include <libdeflate.h>
#include <memory>

namespace tovimo {

namespace {

struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One per thread: a decompressor holds its tables and is not to be shared.
libdeflate_decompressor* ThreadDecompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(
        libdeflate_alloc_decompressor());
    return d.get();
}

} // namespace

bool InflateRawExact(std::string_view in, std::uint8_t* out, std::size_t size) {
    libdeflate_decompressor* d = ThreadDecompressor();
    // Without a place for the actual size, libdeflate succeeds only when `out` is filled exactly.
    return d != nullptr && libdeflate_deflate_decompress(d, in.data(), in.size(), out, size,
                                                         nullptr) == LIBDEFLATE_SUCCESS;
}

bool InflateZlibExact(std::string_view in, std::uint8_t* out, std::size_t size) {
    libdeflate_decompressor* d = ThreadDecompressor();
    return d != nullptr && libdeflate_zlib_decompress(d, in.data(), in.size(), out, size,
                                                      nullptr) == LIBDEFLATE_SUCCESS;
}

std::uint32_t Crc32(std::string_view bytes) {
    return libdeflate_crc32(0, bytes.data(), bytes.size());
}

} // namespace tovimo
