// One icon decoder on hostile bytes: built once per format (TOVIMO_FUZZ_DECODER names the
// function). A picture that comes back must hold exactly its pixels, within the limits.

#include "picture.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Small limits, so that the fuzzer spends its time in the decoders rather than in memset.
    tovimo::DecodeLimits limits;
    limits.maxPixels = 1 << 20;
    limits.maxSide = 4096;
    const tovimo::Picture p = tovimo::TOVIMO_FUZZ_DECODER(
        std::string_view(reinterpret_cast<const char*>(data), size), limits);
    if (!p.IsNull() && (std::int64_t{p.width} * p.height > limits.maxPixels ||
                        p.rgba.size() != std::size_t(p.width) * std::size_t(p.height) * 4)) {
        std::abort();
    }
    return 0;
}
