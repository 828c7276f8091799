// BMP: a small reader of our own. Windows headers of 40 to 124 bytes and the OS/2 one of 12;
// 1, 4, 8, 16, 24 and 32 bits per pixel; uncompressed, RLE8, RLE4 and bit fields. ICO files hold
// the same bitmaps (or PNGs), so their reader lives here too.

#include "picture.h"

#include <bit>
#include <climits>
#include <cstdlib>

namespace tovimo {

namespace {

enum Compression : std::uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitFields = 3,
    kAlphaFields = 6
};

class Bytes {
public:
    explicit Bytes(std::string_view s) : s_(s) {}
    bool Has(size_t at, size_t n) const { return at <= s_.size() && n <= s_.size() - at; }
    std::uint8_t U8(size_t at) const { return static_cast<std::uint8_t>(s_[at]); }
    std::uint32_t U16(size_t at) const { return U8(at) | (std::uint32_t{U8(at + 1)} << 8); }
    std::uint32_t U32(size_t at) const { return U16(at) | (U16(at + 2) << 16); }
    size_t size() const { return s_.size(); }

private:
    std::string_view s_;
};

// One channel of a bit-field pixel, brought to 8 bits by shifting, as the Windows loader does
// (a 5-bit 31 gives 248, not 255).
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int width = 0;

    explicit Channel(std::uint32_t m = 0) : mask(m) {
        if (m != 0) {
            shift = std::countr_zero(m);
            width = std::bit_width(m >> shift);
        }
    }
    std::uint8_t Of(std::uint32_t pixel, std::uint8_t absent) const {
        if (width == 0) {
            return absent;
        }
        const std::uint32_t v = (pixel & mask) >> shift;
        return static_cast<std::uint8_t>(width >= 8 ? v >> (width - 8) : v << (8 - width));
    }
};

struct Header {
    std::int64_t width = 0;
    std::int64_t height = 0; // rows from the bottom unless topDown
    bool topDown = false;
    std::uint32_t bits = 0;
    std::uint32_t compression = kRgb;
    size_t paletteAt = 0;
    size_t paletteEntry = 4; // bytes per palette entry: 3 in the OS/2 header
    std::uint32_t colours = 0;
    std::uint32_t masks[4] = {0, 0, 0, 0}; // red, green, blue, alpha
    size_t bitsAt = 0;
};

bool ReadHeader(const Bytes& b, Header& h) {
    if (!b.Has(0, 18) || b.U8(0) != 'B' || b.U8(1) != 'M') {
        return false;
    }
    h.bitsAt = b.U32(10);
    const std::uint32_t size = b.U32(14);
    if (size == 12) {
        if (!b.Has(14, 12)) {
            return false;
        }
        h.width = b.U16(18);
        h.height = b.U16(20);
        h.bits = b.U16(24);
        h.paletteEntry = 3;
    } else if (size >= 40 && size <= 124) {
        if (!b.Has(14, size)) {
            return false;
        }
        h.width = static_cast<std::int32_t>(b.U32(18));
        h.height = static_cast<std::int32_t>(b.U32(22));
        h.bits = b.U16(28);
        h.compression = b.U32(30);
        h.colours = b.U32(46);
        if (h.compression == kBitFields || h.compression == kAlphaFields) {
            // The masks sit in the larger headers, or follow the 40-byte one.
            const int count = (h.compression == kAlphaFields || size >= 56) ? 4 : 3;
            const size_t at = 14 + 40;
            if (!b.Has(at, size_t(count) * 4)) {
                return false;
            }
            for (int i = 0; i < count; ++i) {
                h.masks[i] = b.U32(at + size_t(i) * 4);
            }
            if (size == 40) {
                h.paletteAt = size_t(count) * 4; // the masks come before any palette
            }
        }
    } else {
        return false;
    }
    h.paletteAt += 14 + size;
    if (h.height < 0) {
        h.topDown = true;
        h.height = -h.height;
    }
    return true;
}

bool FitsLimits(const Header& h, const DecodeLimits& limits) {
    return h.width > 0 && h.height > 0 && h.width <= limits.maxSide && h.height <= limits.maxSide &&
           h.width * h.height <= limits.maxPixels;
}

// RLE8 and RLE4 into palette indices, rows from the bottom; what the codes skip stays index 0.
bool DecodeRle(const Bytes& b, const Header& h, std::vector<std::uint8_t>& indices) {
    const std::int64_t w = h.width;
    const std::int64_t rows = h.height;
    const bool four = h.compression == kRle4;
    size_t at = h.bitsAt;
    std::int64_t x = 0;
    std::int64_t y = 0;
    auto put = [&](std::uint8_t index) {
        if (x < w && y < rows) {
            indices[static_cast<size_t>(y * w + x)] = index;
        }
        ++x;
    };
    while (b.Has(at, 2) && y < rows) {
        const std::uint8_t count = b.U8(at);
        const std::uint8_t value = b.U8(at + 1);
        at += 2;
        if (count > 0) {
            for (int i = 0; i < count; ++i) {
                put(four ? ((i & 1) != 0 ? value & 0x0F : value >> 4) : value);
            }
        } else if (value == 0) { // end of line
            x = 0;
            ++y;
        } else if (value == 1) { // end of picture
            return true;
        } else if (value == 2) { // move right and up
            if (!b.Has(at, 2)) {
                return false;
            }
            x += b.U8(at);
            y += b.U8(at + 1);
            at += 2;
        } else { // `value` pixels as they are, padded to a 16-bit boundary
            const size_t length = four ? (size_t(value) + 1) / 2 : value;
            if (!b.Has(at, length)) {
                return false;
            }
            for (int i = 0; i < value; ++i) {
                const std::uint8_t byte = b.U8(at + (four ? size_t(i) / 2 : size_t(i)));
                put(four ? ((i & 1) != 0 ? byte & 0x0F : byte >> 4) : byte);
            }
            at += length + (length & 1);
        }
    }
    return y >= rows || b.Has(at, 0); // data that ends early leaves the rest at index 0
}

// A bitmap whose 32-bit pixels carry alpha in their fourth byte, as an icon's do.
Picture ReadBitmap(std::string_view data, const DecodeLimits& limits, bool fourthByteIsAlpha);

} // namespace

Picture DecodeBmp(std::string_view data, const DecodeLimits& limits) {
    return ReadBitmap(data, limits, false);
}

namespace {

Picture ReadBitmap(std::string_view data, const DecodeLimits& limits, bool fourthByteIsAlpha) {
    const Bytes b(data);
    Header h;
    if (!ReadHeader(b, h) || !FitsLimits(h, limits)) {
        return {};
    }
    const std::uint32_t bits = h.bits;
    const bool rle = h.compression == kRle8 || h.compression == kRle4;
    const bool fields = h.compression == kBitFields || h.compression == kAlphaFields;
    const bool knownDepth =
        bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (!knownDepth || (h.compression == kRle8 && bits != 8) ||
        (h.compression == kRle4 && bits != 4) || (fields && bits != 16 && bits != 32) ||
        (!rle && !fields && h.compression != kRgb)) {
        return {};
    }

    // The palette: as many entries as the header says, else as the depth allows.
    std::vector<std::uint8_t> palette; // RGB triples
    if (bits <= 8) {
        const std::uint32_t most = 1u << bits;
        const std::uint32_t count = h.colours != 0 && h.colours < most ? h.colours : most;
        palette.assign(size_t{most} * 3, 0);
        for (std::uint32_t i = 0; i < count; ++i) {
            const size_t at = h.paletteAt + size_t{i} * h.paletteEntry;
            if (!b.Has(at, 3)) {
                return {};
            }
            palette[i * 3] = b.U8(at + 2);
            palette[i * 3 + 1] = b.U8(at + 1);
            palette[i * 3 + 2] = b.U8(at);
        }
    }

    const size_t w = static_cast<size_t>(h.width);
    const size_t rows = static_cast<size_t>(h.height);
    Picture out;
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(rows);
    out.rgba.resize(w * rows * 4);
    auto target = [&](size_t fileRow) { // file rows run from the bottom unless top-down
        const size_t y = h.topDown ? fileRow : rows - 1 - fileRow;
        return out.rgba.data() + y * w * 4;
    };
    auto paint = [&](std::uint8_t* p, std::uint32_t index) {
        p[0] = palette[index * 3];
        p[1] = palette[index * 3 + 1];
        p[2] = palette[index * 3 + 2];
        p[3] = 0xFF;
    };

    if (rle) {
        if (h.topDown) {
            return {}; // RLE pictures are bottom-up by definition
        }
        std::vector<std::uint8_t> indices(w * rows, 0);
        if (!DecodeRle(b, h, indices)) {
            return {};
        }
        for (size_t r = 0; r < rows; ++r) {
            std::uint8_t* p = target(r);
            for (size_t x = 0; x < w; ++x, p += 4) {
                paint(p, indices[r * w + x]);
            }
        }
        return out;
    }

    const size_t stride = (w * bits + 31) / 32 * 4;
    if (!b.Has(h.bitsAt, stride * rows)) {
        return {};
    }
    const bool alphaMask = fields && h.masks[3] != 0;
    Channel red(h.masks[0]), green(h.masks[1]), blue(h.masks[2]), alpha(h.masks[3]);
    if (bits == 16 && !fields) {
        red = Channel(0x7C00), green = Channel(0x03E0), blue = Channel(0x001F);
    }
    for (size_t r = 0; r < rows; ++r) {
        const size_t line = h.bitsAt + r * stride;
        std::uint8_t* p = target(r);
        for (size_t x = 0; x < w; ++x, p += 4) {
            switch (bits) {
            case 1:
            case 4:
            case 8: {
                const size_t bit = x * bits;
                const std::uint32_t byte = b.U8(line + bit / 8);
                const std::uint32_t shift = 8 - bits - bit % 8;
                paint(p, (byte >> shift) & ((1u << bits) - 1));
                break;
            }
            case 24:
                p[0] = b.U8(line + x * 3 + 2);
                p[1] = b.U8(line + x * 3 + 1);
                p[2] = b.U8(line + x * 3);
                p[3] = 0xFF;
                break;
            case 32:
                if (!fields) {
                    p[0] = b.U8(line + x * 4 + 2);
                    p[1] = b.U8(line + x * 4 + 1);
                    p[2] = b.U8(line + x * 4);
                    // The fourth byte is no alpha without a mask that says so, but in icons.
                    p[3] = fourthByteIsAlpha ? b.U8(line + x * 4 + 3) : 0xFF;
                    break;
                }
                [[fallthrough]];
            default: { // 16 bits, or 32 with bit fields
                const std::uint32_t pixel = bits == 16 ? b.U16(line + x * 2) : b.U32(line + x * 4);
                p[0] = red.Of(pixel, 0);
                p[1] = green.Of(pixel, 0);
                p[2] = blue.Of(pixel, 0);
                p[3] = alphaMask ? alpha.Of(pixel, 0xFF) : 0xFF;
                break;
            }
            }
        }
    }
    return out;
}

} // namespace

// An icon directory, its first image: a PNG, or a bitmap without file header whose height counts
// its colours and, below them, a mask of 1 bit per pixel (transparent where set).
Picture DecodeIco(std::string_view data, const DecodeLimits& limits) {
    const Bytes b(data);
    if (!b.Has(0, 6 + 16) || b.U16(0) != 0 || (b.U16(2) != 1 && b.U16(2) != 2) || b.U16(4) == 0) {
        return {};
    }
    const size_t size = b.U32(6 + 8);
    const size_t at = b.U32(6 + 12);
    if (!b.Has(at, size) || !b.Has(at, 40)) {
        return {};
    }
    const std::string_view image = data.substr(at, size);
    if (image.starts_with("\x89PNG")) {
        return DecodePng(image, limits);
    }
    const Bytes dib(image);
    const std::uint32_t headerSize = dib.U32(0);
    const auto width = static_cast<std::int32_t>(dib.U32(4));
    const auto doubled = static_cast<std::int32_t>(dib.U32(8));
    const std::uint32_t bits = dib.U16(14);
    if (headerSize < 40 || headerSize > 124 || !dib.Has(0, headerSize) || width <= 0 ||
        doubled <= 0 || doubled % 2 != 0 || bits > 32) {
        return {};
    }
    const std::int32_t height = doubled / 2;
    const std::uint32_t colours =
        bits <= 8 ? (dib.U32(32) != 0 && dib.U32(32) < (1u << bits) ? dib.U32(32) : 1u << bits) : 0;
    // The same bitmap as a BMP file: a file header in front, half the height.
    const size_t bitsAt = 14 + headerSize + size_t{colours} * 4;
    std::string file = "BM";
    for (const std::uint32_t v :
         {static_cast<std::uint32_t>(14 + size), 0u, static_cast<std::uint32_t>(bitsAt)}) {
        for (int i = 0; i < 4; ++i) {
            file += static_cast<char>(v >> (8 * i));
        }
    }
    file += image;
    for (int i = 0; i < 4; ++i) {
        file[14 + 8 + size_t(i)] = static_cast<char>(static_cast<std::uint32_t>(height) >> (8 * i));
    }
    Picture out = ReadBitmap(file, limits, true);
    if (out.IsNull()) {
        return out;
    }
    // Palette images take their transparency from the mask; deeper ones keep what they carry
    // (32-bit ones their alpha).
    if (bits > 8) {
        return out;
    }
    const Bytes whole(file);
    const size_t w = static_cast<size_t>(width);
    const size_t rows = static_cast<size_t>(height);
    const size_t maskAt = bitsAt + (w * bits + 31) / 32 * 4 * rows;
    const size_t maskStride = (w + 31) / 32 * 4;
    for (size_t r = 0; r < rows; ++r) { // mask rows run from the bottom
        const size_t line = maskAt + r * maskStride;
        std::uint8_t* p = out.rgba.data() + (rows - 1 - r) * w * 4;
        for (size_t x = 0; x < w; ++x, p += 4) {
            const bool clear =
                whole.Has(line + x / 8, 1) && (whole.U8(line + x / 8) >> (7 - x % 8)) & 1;
            p[3] = clear ? 0 : 0xFF;
        }
    }
    return out;
}

} // namespace tovimo
