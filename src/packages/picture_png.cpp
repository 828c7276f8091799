// PNG through libpng: decoding for the icons, encoding for the admin page.

#include "picture.h"

#include "inflate.h"
#include "scratch.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <png.h>

namespace tovimo {

namespace {

struct Source {
    const unsigned char* data;
    size_t left;
};

// libpng reports every failure through png_error, which lands here and jumps back to the
// setjmp of the decoding function: no C++ frame with a destructor lies between the two.
void ReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* src = static_cast<Source*>(png_get_io_ptr(png));
    if (length > src->left) {
        png_error(png, "truncated");
    }
    std::memcpy(out, src->data, length);
    src->data += length;
    src->left -= length;
}

// Jumps back to the setjmp at once: libpng's own handler would print to stderr first.
[[noreturn]] void Fail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void Quiet(png_structp, png_const_charp) {}

struct ReadGuard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadGuard() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

struct WriteGuard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteGuard() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

std::uint32_t Be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void AppendToString(png_structp png, png_bytep data, png_size_t length) {
    bool full = false;
    try {
        static_cast<std::string*>(png_get_io_ptr(png))
            ->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        full = true; // no exception may cross libpng's C frames
    }
    if (full) {
        png_error(png, "out of memory");
    }
}

void NoFlush(png_structp) {}

} // namespace

std::optional<PictureSize> PngHeaderSize(std::string_view bytes) {
    static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // The signature, then the IHDR chunk's length (13) and type, width and height.
    if (bytes.size() < 24 || std::memcmp(p, kSignature, 8) != 0 || Be32(p + 8) != 13 ||
        std::memcmp(p + 12, "IHDR", 4) != 0) {
        return std::nullopt;
    }
    const std::uint32_t w = Be32(p + 16);
    const std::uint32_t h = Be32(p + 20);
    if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) {
        return std::nullopt;
    }
    return PictureSize{static_cast<int>(w), static_cast<int>(h)};
}

namespace {

// The decoding itself. Everything it changes lives in the caller's frame (reached by reference),
// so nothing a longjmp could leave stale sits in this function's registers.
bool ReadPng(ReadGuard& g, Source& src, Picture& out, std::vector<png_bytep>& rows,
             const DecodeLimits& limits) {
    if (setjmp(png_jmpbuf(g.png))) {
        return false;
    }
    png_set_read_fn(g.png, &src, ReadFromMemory);
    png_set_user_limits(g.png, static_cast<png_uint_32>(limits.maxSide),
                        static_cast<png_uint_32>(limits.maxSide));
    png_read_info(g.png, g.info);
    const png_uint_32 w = png_get_image_width(g.png, g.info);
    const png_uint_32 h = png_get_image_height(g.png, g.info);
    if (std::int64_t{w} * h > limits.maxPixels) {
        return false;
    }
    // Everything becomes 8-bit RGBA: palettes and low gray depths expanded, tRNS made alpha,
    // 16 bits rounded to 8, no alpha filled as opaque. Gamma stays as stored.
    png_set_expand(g.png);
    png_set_scale_16(g.png);
    png_set_gray_to_rgb(g.png);
    png_set_add_alpha(g.png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(g.png);
    png_read_update_info(g.png, g.info);
    if (png_get_rowbytes(g.png, g.info) != size_t{w} * 4) {
        return false;
    }
    out.rgba.resize(size_t{w} * h * 4);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) {
        rows[y] = out.rgba.data() + size_t{y} * w * 4;
    }
    png_read_image(g.png, rows.data());
    // What follows the image data (png_read_end) is not needed: it could only fail the read.
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    return true;
}

} // namespace

namespace {

std::uint8_t Paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : (pb <= pc ? b : c));
}

// Undoes one row's filter in place; `prev` is the row above, already unfiltered (zeros for the
// first). False for a filter type that does not exist.
bool Unfilter(int type, std::uint8_t* row, const std::uint8_t* prev, size_t length, size_t bpp) {
    switch (type) {
    case 0:
        return true;
    case 1:
        for (size_t i = bpp; i < length; ++i) {
            row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
        }
        return true;
    case 2:
        for (size_t i = 0; i < length; ++i) {
            row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
        }
        return true;
    case 3:
        for (size_t i = 0; i < bpp; ++i) {
            row[i] = static_cast<std::uint8_t>(row[i] + (prev[i] >> 1));
        }
        for (size_t i = bpp; i < length; ++i) {
            row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - bpp] + prev[i]) >> 1));
        }
        return true;
    case 4:
        for (size_t i = 0; i < bpp; ++i) {
            row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
        }
        for (size_t i = bpp; i < length; ++i) {
            row[i] =
                static_cast<std::uint8_t>(row[i] + Paeth(row[i - bpp], prev[i], prev[i - bpp]));
        }
        return true;
    default:
        return false;
    }
}

// The common icon, 8-bit RGB or RGBA without interlacing or transparency chunk, whose image data
// is inflated in one call instead of libpng's row by row through zlib. Anything else, and any
// flaw at all (a bad CRC of a critical chunk, data that ends early or runs on, an unknown filter),
// returns false: libpng then reads the picture and decides, so both paths give the same result.
bool DecodeQuickly(std::string_view bytes, const DecodeLimits& limits, Picture& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::optional<PictureSize> size = PngHeaderSize(bytes);
    if (!size || bytes.size() < 33) {
        return false;
    }
    const std::uint8_t depth = p[24], colour = p[25];
    if (depth != 8 || (colour != 2 && colour != 6) || p[26] != 0 || p[27] != 0 || p[28] != 0 ||
        size->width > limits.maxSide || size->height > limits.maxSide ||
        std::int64_t{size->width} * size->height > limits.maxPixels ||
        Crc32(bytes.substr(12, 17)) != Be32(p + 29)) {
        return false;
    }
    // The chunks up to the end of the image data. Image data in one chunk is used where it lies.
    std::string_view data; // where it lies while it is one chunk, else `joined`
    std::string joined;
    int dataChunks = 0;
    for (size_t at = 33;;) {
        if (bytes.size() - at < 12) {
            return false;
        }
        // libpng refuses a chunk over 8 MB (its default limit) and a type that is not letters.
        const std::uint32_t length = Be32(p + at);
        if (length > 8000000 || bytes.size() - at - 12 < length) {
            return false;
        }
        const std::string_view type = bytes.substr(at + 4, 4);
        if (!std::all_of(type.begin(), type.end(),
                         [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); })) {
            return false;
        }
        const std::string_view body = bytes.substr(at + 8, length);
        const bool critical = (type[0] & 0x20) == 0;
        if (type == "IDAT") {
            if (++dataChunks == 1) {
                data = body;
            } else {
                if (dataChunks == 2) {
                    joined.assign(data);
                }
                joined.append(body);
                data = joined;
            }
        } else if (dataChunks > 0) {
            break;
        } else if ((critical && type != "PLTE") || type == "tRNS") {
            return false;
        }
        if (critical && Crc32(bytes.substr(at + 4, length + 4)) != Be32(p + at + 8 + length)) {
            return false;
        }
        at += 12 + size_t{length};
    }
    const size_t bpp = colour == 6 ? 4 : 3;
    const auto w = static_cast<size_t>(size->width);
    const auto h = static_cast<size_t>(size->height);
    const size_t stride = w * bpp;
    // Deflate cannot expand past about 1032 to 1: less data than that is libpng's to refuse.
    if (data.size() * 1032 + 1024 < h * (stride + 1)) {
        return false;
    }
    // Kept per thread, like the shrink's working space: icons come one after another.
    thread_local std::vector<std::uint8_t> raw, zeros;
    const TrimAfterUse trimRaw(raw), trimZeros(zeros);
    raw.resize(h * (stride + 1));
    if (zeros.size() < stride) {
        zeros.resize(stride); // only ever zeros: never written
    }
    if (!InflateZlibExact(data, raw.data(), raw.size())) {
        return false;
    }
    const std::uint8_t* prev = zeros.data();
    for (size_t y = 0; y < h; ++y) {
        std::uint8_t* row = raw.data() + y * (stride + 1);
        if (!Unfilter(row[0], row + 1, prev, stride, bpp)) {
            return false;
        }
        prev = row + 1;
    }
    out.rgba.resize(w * h * 4);
    std::uint8_t* to = out.rgba.data();
    for (size_t y = 0; y < h; ++y) {
        const std::uint8_t* from = raw.data() + y * (stride + 1) + 1;
        if (bpp == 4) {
            std::memcpy(to, from, stride);
            to += stride;
            continue;
        }
        for (size_t x = 0; x < w; ++x, from += 3, to += 4) {
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
            to[3] = 0xFF;
        }
    }
    out.width = size->width;
    out.height = size->height;
    return true;
}

} // namespace

std::optional<Picture> DecodePlainPng(std::string_view bytes, const DecodeLimits& limits) {
    Picture out;
    if (!DecodeQuickly(bytes, limits, out)) {
        return std::nullopt;
    }
    return out;
}

Picture DecodePngThroughLibpng(std::string_view bytes, const DecodeLimits& limits) {
    Picture out;
    std::vector<png_bytep> rows;
    ReadGuard g;
    Source src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    g.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Quiet);
    if (g.png == nullptr || (g.info = png_create_info_struct(g.png)) == nullptr ||
        !ReadPng(g, src, out, rows, limits)) {
        return {};
    }
    return out;
}

Picture DecodePng(std::string_view bytes, const DecodeLimits& limits) {
    Picture out;
    if (DecodeQuickly(bytes, limits, out)) {
        return out;
    }
    return DecodePngThroughLibpng(bytes, limits);
}

namespace {

bool WritePng(WriteGuard& g, const Picture& picture, std::vector<png_const_bytep>& rows,
              std::string& out) {
    if (setjmp(png_jmpbuf(g.png))) {
        return false;
    }
    png_set_write_fn(g.png, &out, AppendToString, NoFlush);
    png_set_IHDR(g.png, g.info, static_cast<png_uint_32>(picture.width),
                 static_cast<png_uint_32>(picture.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(g.png, g.info);
    png_write_rows(g.png, const_cast<png_bytepp>(rows.data()),
                   static_cast<png_uint_32>(rows.size()));
    png_write_end(g.png, g.info);
    return true;
}

} // namespace

std::string EncodePng(const Picture& picture) {
    std::string out;
    if (picture.IsNull() ||
        picture.rgba.size() != size_t(picture.width) * size_t(picture.height) * 4) {
        return out;
    }
    std::vector<png_const_bytep> rows(static_cast<size_t>(picture.height));
    for (size_t y = 0; y < rows.size(); ++y) {
        rows[y] = picture.rgba.data() + y * size_t(picture.width) * 4;
    }
    WriteGuard g;
    g.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Quiet);
    if (g.png == nullptr || (g.info = png_create_info_struct(g.png)) == nullptr) {
        return {};
    }
    if (!WritePng(g, picture, rows, out)) {
        return {};
    }
    return out;
}

} // namespace tovimo
