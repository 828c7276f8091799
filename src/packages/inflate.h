#pragma once
// Whole-buffer inflation through libdeflate, which decodes deflate streams two to three times as
// fast as zlib's streaming inflate: archives' entries and PNG image data take most of a scan.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovimo {

// Inflates the raw deflate stream `in` into exactly `out`, which must be filled to its end.
// False for anything else: bad data, a stream that ends early or would run past `out`.
bool InflateRawExact(std::string_view in, std::uint8_t* out, std::size_t size);

// The same for a zlib stream (header and Adler-32 checked), as PNG image data is.
bool InflateZlibExact(std::string_view in, std::uint8_t* out, std::size_t size);

std::uint32_t Crc32(std::string_view bytes);

} // namespace tovimo
