// PNG through libpng: decoding for the icons, encoding for the admin page.

#include "picture.h"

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

Picture DecodePng(std::string_view bytes, const DecodeLimits& limits) {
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
