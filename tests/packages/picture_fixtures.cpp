/*
 * Makes test pictures in many variants of PNG, JPEG, GIF, BMP and ICO, with pixels computed from
 * their position. PNG, JPEG and GIF go through libpng, libjpeg and giflib, which write into
 * memory; BMP and ICO are assembled byte by byte. Apart from JPEG, which has a smoother formula,
 * the formats take their samples from PatternSample. PatternIco wraps the output of PatternPng or
 * PatternBmp, so a change to either of those also changes the icons.
 */
#include "picture_fixtures.h"

#include <csetjmp>
#include <cstdio>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <stdexcept>
#include <vector>

namespace fixtures {

// A value that changes along both axes and per channel, so that a swapped channel, a wrong row
// order or an off-by-one column shows.
unsigned PatternSample(int x, int y, int c, unsigned range) {
    // The result lies in 0 to range - 1, and range must not be 0. At (1, 1) channel 0 the sum is
    // 37 + 91 + 7 = 135, which gives 135 for a range of 256 and 7 for a range of 16.
    return static_cast<unsigned>(x * 37 + y * 91 + c * 53 + x * y * 7) % range;
}

namespace {

unsigned Wave(int x, int y, int c, unsigned range) {
    return PatternSample(x, y, c, range);
}

// ---------------------------------------------------------------- PNG

void PngAppend(png_structp png, png_bytep data, png_size_t n) {
    // The io pointer is the string handed to png_set_write_fn; libpng calls this for each piece of
    // output.
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
// There is nothing to flush in a string, but without a function of our own libpng would use its
// default, which treats the io pointer as a FILE.
void PngFlush(png_structp) {}

} // namespace

std::string PatternPng(int w, int h, PngKind kind) {
    const int channels = kind.colourType == PNG_COLOR_TYPE_GRAY         ? 1
                         : kind.colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                         : kind.colourType == PNG_COLOR_TYPE_RGB        ? 3
                         : kind.colourType == PNG_COLOR_TYPE_RGBA       ? 4
                                                                        : 1; // palette
    // For a palette picture this is also the number of palette entries, so each sample is a valid
    // index.
    const unsigned range = 1u << kind.bitDepth;
    // Samples packed as PNG stores them: big-endian 16-bit, low depths from the high bit.
    std::vector<std::vector<png_byte>> rows(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        std::vector<unsigned> samples;
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < channels; ++c) {
                samples.push_back(Wave(x, y, c, range));
            }
        }
        auto& row = rows[static_cast<size_t>(y)];
        if (kind.bitDepth == 16) {
            for (unsigned s : samples) {
                const unsigned v = s * 257u % 65536u; // the whole range, low byte included
                row.push_back(static_cast<png_byte>(v >> 8));
                row.push_back(static_cast<png_byte>(v & 0xFF));
            }
        } else if (kind.bitDepth == 8) {
            row.assign(samples.begin(), samples.end());
        } else {
            // Rounded up to whole bytes and zeroed, so samples can be ORed in: 37 samples of 2
            // bits need 74 bits, hence 10 bytes.
            row.assign((samples.size() * kind.bitDepth + 7) / 8, 0);
            for (size_t i = 0; i < samples.size(); ++i) {
                const size_t bit = i * kind.bitDepth;
                // With 2 bits, sample 5 starts at bit 10: byte 1, shifted left by 8 - 2 - 2 = 4.
                row[bit / 8] |= static_cast<png_byte>(samples[i] << (8 - kind.bitDepth - bit % 8));
            }
        }
    }
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, so it has to be set before the calls
    // that write. The error then leaves as an exception, with both structures freed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng refused the fixture");
    }
    png_set_write_fn(png, &out, PngAppend, PngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), kind.bitDepth,
                 kind.colourType, kind.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Zero leaves the choice of row filters to libpng.
    if (kind.filters != 0) {
        png_set_filter(png, PNG_FILTER_TYPE_BASE, kind.filters);
    }
    std::vector<png_color> palette;
    std::vector<png_byte> alphas;
    png_color_16 transparent{};
    if (kind.colourType == PNG_COLOR_TYPE_PALETTE) {
        for (unsigned i = 0; i < range; ++i) {
            palette.push_back({static_cast<png_byte>(i * 97 % 256),
                               static_cast<png_byte>(255 - i * 13 % 256),
                               static_cast<png_byte>(i * 53 % 256)});
            // With tRNS each palette entry has its own alpha: 0 for entry 0, 41 for entry 1, 31
            // for entry 7.
            alphas.push_back(static_cast<png_byte>(i * 41 % 256));
        }
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
        if (kind.trns) {
            png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
        }
    } else if (kind.trns) {
        // The sample at (1, 1) becomes transparent wherever it recurs.
        const auto s = [&](int c) {
            // The key must go through the same scaling as the rows above, or it would match no
            // pixel at 16 bits.
            const unsigned v = Wave(1, 1, c, range);
            return static_cast<png_uint_16>(kind.bitDepth == 16 ? v * 257u % 65536u : v);
        };
        // libpng writes only the fields that fit the colour type: gray for a gray picture, the
        // other three for RGB.
        transparent.gray = s(0);
        transparent.red = s(0);
        transparent.green = s(1);
        transparent.blue = s(2);
        png_set_tRNS(png, info, nullptr, 0, &transparent);
    }
    // Writes the chunks that come before the image data, so whatever is set on `info` must be in
    // place by now.
    png_write_info(png, info);
    std::vector<png_bytep> pointers;
    for (auto& row : rows) {
        pointers.push_back(row.data());
    }
    // Takes the rows in plain order even for Adam7; libpng makes the interlacing passes itself.
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// ---------------------------------------------------------------- JPEG

std::string PatternJpeg(int w, int h, JpegKind kind) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    // The error manager has to be set before jpeg_create_compress, which may already report
    // through it.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates one with malloc and leaves it to the caller to free.
    // The pointer and size are final only after jpeg_finish_compress.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    const bool gray = kind == JpegKind::Gray;
    const bool cmyk = kind == JpegKind::Cmyk;
    cinfo.input_components = gray ? 1 : cmyk ? 4 : 3;
    cinfo.in_color_space = gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    // The defaults depend on the input colour space, so that is set first. Quality, sampling and
    // progression come afterwards because this call would overwrite them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    // For YCbCr the defaults sample the first component at 2 x 2, which is 4:2:0; bringing it down
    // to 1 x 1 gives 4:4:4.
    if (kind == JpegKind::Rgb444) {
        cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
    }
    if (kind == JpegKind::Progressive) {
        jpeg_simple_progression(&cinfo);
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(w) * cinfo.input_components);
    // jpeg_write_scanlines advances next_scanline, which both numbers the row and ends the loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < cinfo.input_components; ++c) {
                // Smooth enough that the picture survives compression as a picture.
                row[static_cast<size_t>(x * cinfo.input_components + c)] =
                    static_cast<JSAMPLE>((x * (3 + c) + y * (5 - c) + c * 60) % 256);
            }
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::string out(reinterpret_cast<char*>(buffer), size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

// ---------------------------------------------------------------- GIF

namespace {

int GifAppend(GifFileType* gif, const GifByteType* data, int n) {
    static_cast<std::string*>(gif->UserData)
        ->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    // giflib compares this with the count it asked for and takes a smaller one as a write error.
    return n;
}

// The salt separates palettes: index 0 is (0, 0, 255) with salt 0 and (77, 154, 255) with salt 77,
// so using the global table in place of the local one shows. giflib copies the colours, and the
// caller frees the map.
ColorMapObject* Palette(int bits, int salt) {
    const int count = 1 << bits;
    std::vector<GifColorType> colours;
    for (int i = 0; i < count; ++i) {
        // The last channel can go below zero before the cast, which wraps it into a byte: for i =
        // 40, -25 becomes 231.
        colours.push_back({static_cast<GifByteType>((i * 97 + salt) % 256),
                           static_cast<GifByteType>((i * 31 + 2 * salt) % 256),
                           static_cast<GifByteType>((255 - i * 7) % 256)});
    }
    return GifMakeMapObject(count, colours.data());
}

// A null `local` means the global palette applies. The pattern starts at the image's own corner,
// not the screen's, and the salt shifts it sideways so that two images differ.
void WriteImage(GifFileType* gif, int left, int top, int w, int h, int bits, bool interlace,
                ColorMapObject* local, int salt) {
    if (EGifPutImageDesc(gif, left, top, w, h, interlace, local) == GIF_ERROR) {
        throw std::runtime_error("giflib refused the image");
    }
    // Rows go in the order the file keeps them: for an interlaced image, the four passes.
    std::vector<int> order;
    // giflib stores lines in the order they are put. For 23 rows the passes give 0, 8, 16, then 4,
    // 12, 20, then 2, 6 and so on to 22, then the odd rows.
    if (interlace) {
        for (int pass = 0; pass < 4; ++pass) {
            static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
            for (int y = start[pass]; y < h; y += step[pass]) {
                order.push_back(y);
            }
        }
    } else {
        for (int y = 0; y < h; ++y) {
            order.push_back(y);
        }
    }
    std::vector<GifPixelType> line(static_cast<size_t>(w));
    for (int y : order) {
        for (int x = 0; x < w; ++x) {
            line[static_cast<size_t>(x)] =
                static_cast<GifPixelType>(Wave(x + salt, y, 0, 1u << bits));
        }
        EGifPutLine(gif, line.data(), w);
    }
}

} // namespace

std::string PatternGif(int w, int h, GifKind kind) {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, GifAppend, &error);
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = Palette(kind.colourBits, 0);
    EGifPutScreenDesc(gif, w, h, kind.colourBits, 0, global);
    if (kind.transparent) {
        // A graphic control block whose transparent index is the colour at (1, 1).
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.TransparentColor = static_cast<int>(Wave(1, 1, 0, 1u << kind.colourBits));
        GifByteType ext[4];
        const size_t n = EGifGCBToExtension(&gcb, ext);
        // The block applies to the image that follows it, so it goes before the first WriteImage;
        // a second image gets none.
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    }
    ColorMapObject* local = kind.localPalette ? Palette(kind.colourBits, 77) : nullptr;
    if (kind.partFrame) {
        // For 37 x 23 this is an 18 x 11 image at (9, 5), which leaves the rest of the screen
        // without pixels.
        WriteImage(gif, w / 4, h / 4, w / 2, h / 2, kind.colourBits, kind.interlace, local, 0);
    } else {
        WriteImage(gif, 0, 0, w, h, kind.colourBits, kind.interlace, local, 0);
    }
    if (kind.twoImages) {
        // The second image covers the whole screen with a shifted pattern, so a decoder that shows
        // the wrong one of the two gives other pixels.
        WriteImage(gif, 0, 0, w, h, kind.colourBits, false, nullptr, 5);
    }
    // Writes the trailer and frees `gif`, so `out` is complete only after this. The palettes were
    // copied by giflib and are still ours to free.
    EGifCloseFile(gif, &error);
    GifFreeMapObject(global);
    if (local != nullptr) {
        GifFreeMapObject(local);
    }
    return out;
}

// ---------------------------------------------------------------- BMP

namespace {

void Le16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void Le32(std::string& s, uint32_t v) {
    Le16(s, v & 0xFFFF);
    Le16(s, v >> 16);
}

} // namespace

// The pixel data is built first because the headers hold its size. The file is then the 14-byte
// file header, the DIB header with its masks, the palette and the pixels.
std::string PatternBmp(int w, int h, BmpKind kind) {
    const bool palette = kind.bits <= 8;
    const bool fields = kind.compression == BmpKind::BitFields;
    const unsigned colours = palette ? 1u << kind.bits : 0;
    // Pixel data, rows from the bottom unless top-down.
    std::string bits;
    // For palette depths only: otherwise `colours` is 0 and the remainder would divide by zero.
    auto index = [&](int x, int y) { return Wave(x, y, 0, colours); };
    for (int r = 0; r < h; ++r) {
        const int y = kind.topDown ? r : h - 1 - r;
        if (kind.compression == BmpKind::Rle8 || kind.compression == BmpKind::Rle4) {
            // Runs of two pixels, then a literal group, then the end of the line.
            const bool four = kind.compression == BmpKind::Rle4;
            int x = 0;
            while (x < w) {
                // For a width of 37 each row has a run at 0, a literal group of four at 2, a run
                // at 6 and so on; at 36 one pixel is left and takes a run of one.
                if (x + 2 <= w && x % 6 == 0) {
                    bits += '\x02';
                    const unsigned v = index(x, y);
                    // An RLE8 run repeats one index, so the second pixel takes the first one's
                    // colour. An RLE4 run alternates between the two indexes in its byte, so both
                    // pixels keep their own.
                    bits += static_cast<char>(four ? (v << 4 | index(x + 1, y)) : v);
                    x += 2;
                    continue;
                }
                const int n = std::min(4, w - x);
                if (n < 3) { // a literal needs three or more: single-pixel runs instead
                    bits += '\x01';
                    bits += static_cast<char>(four ? index(x, y) << 4 : index(x, y));
                    ++x;
                    continue;
                }
                // A zero byte followed by a count opens a literal group. Counts 0, 1 and 2 are
                // taken by the end of line, the end of the bitmap and a position change.
                bits += '\0';
                bits += static_cast<char>(n);
                std::string lit;
                for (int i = 0; i < n; ++i) {
                    if (!four) {
                        lit += static_cast<char>(index(x + i, y));
                    } else if (i % 2 == 0) {
                        lit += static_cast<char>(index(x + i, y) << 4);
                    } else {
                        lit.back() = static_cast<char>(lit.back() | index(x + i, y));
                    }
                }
                // Literal groups end on a 16-bit boundary: three RLE8 pixels get one byte of
                // padding, four need none.
                if (lit.size() % 2 != 0) {
                    lit += '\0';
                }
                bits += lit;
                x += n;
            }
            bits += std::string("\0\0", 2);
            continue;
        }
        std::string row;
        for (int x = 0; x < w; ++x) {
            const unsigned r8 = Wave(x, y, 0, 256), g8 = Wave(x, y, 1, 256),
                           b8 = Wave(x, y, 2, 256), a8 = Wave(x, y, 3, 256);
            switch (kind.bits) {
            case 1:
            case 4: {
                const size_t bit = static_cast<size_t>(x) * kind.bits;
                if (bit % 8 == 0) {
                    row += '\0';
                }
                row.back() =
                    static_cast<char>(row.back() | index(x, y) << (8 - kind.bits - bit % 8));
                break;
            }
            case 8:
                row += static_cast<char>(index(x, y));
                break;
            case 16:
                // In 5-6-5, red 135, green 188 and blue 241 become 16, 47 and 30, packed as
                // 0x85FE. Without masks green loses another bit and red moves down to bit 10.
                Le16(row, fields ? (r8 >> 3) << 11 | (g8 >> 2) << 5 | b8 >> 3
                                 : (r8 >> 3) << 10 | (g8 >> 3) << 5 | b8 >> 3);
                break;
            case 24:
                row += static_cast<char>(b8);
                row += static_cast<char>(g8);
                row += static_cast<char>(r8);
                break;
            default: // 32
                row += static_cast<char>(b8);
                row += static_cast<char>(g8);
                row += static_cast<char>(r8);
                row += static_cast<char>(fields ? a8 : 0x5A); // no alpha without a mask
                break;
            }
        }
        // BMP rows are padded to a multiple of four bytes.
        while (row.size() % 4 != 0) {
            row += '\0';
        }
        bits += row;
    }
    std::string dib;
    // The OS/2 header has 16-bit sizes and no fields for compression, masks or colour count.
    if (kind.headerSize == 12) {
        Le32(dib, 12);
        Le16(dib, static_cast<unsigned>(w));
        Le16(dib, static_cast<unsigned>(h));
        Le16(dib, 1);
        Le16(dib, static_cast<unsigned>(kind.bits));
    } else {
        Le32(dib, static_cast<uint32_t>(kind.headerSize));
        Le32(dib, static_cast<uint32_t>(w));
        // A negative height tells the reader that the first stored row is the top one, matching
        // the row order chosen above.
        Le32(dib, static_cast<uint32_t>(kind.topDown ? -h : h));
        Le16(dib, 1);
        Le16(dib, static_cast<unsigned>(kind.bits));
        Le32(dib, static_cast<uint32_t>(kind.compression));
        Le32(dib, static_cast<uint32_t>(bits.size()));
        Le32(dib, 2835);
        Le32(dib, 2835);
        Le32(dib, colours);
        Le32(dib, 0);
        // Red, green, blue and alpha, matching how the 16-bit and 32-bit pixels are packed above.
        const uint32_t masks[4] = {
            kind.bits == 16 ? 0xF800u : 0x00FF0000u, kind.bits == 16 ? 0x07E0u : 0x0000FF00u,
            kind.bits == 16 ? 0x001Fu : 0x000000FFu, kind.bits == 16 ? 0u : 0xFF000000u};
        // V4 and V5 headers hold the four masks themselves, zero when unused; the fields after the
        // colour space are left zero up to the header's full size.
        if (kind.headerSize >= 108) {
            for (uint32_t m : masks) {
                Le32(dib, fields ? m : 0);
            }
            Le32(dib, 0x73524742); // "sRGB"
            dib.resize(static_cast<size_t>(kind.headerSize), '\0');
        } else if (fields) {
            for (int i = 0; i < 3; ++i) {
                Le32(dib, masks[i]); // after the 40-byte header
            }
        }
    }
    for (unsigned i = 0; i < colours; ++i) {
        dib += static_cast<char>(i * 53 % 256); // blue, green, red
        dib += static_cast<char>(255 - i * 13 % 256);
        dib += static_cast<char>(i * 97 % 256);
        // OS/2 palette entries have three bytes, the others a fourth reserved one.
        if (kind.headerSize != 12) {
            dib += '\0';
        }
    }
    std::string file = "BM";
    Le32(file, static_cast<uint32_t>(14 + dib.size() + bits.size()));
    Le32(file, 0);
    // Where the pixels start: for a 40-byte header without masks or palette, at 54.
    Le32(file, static_cast<uint32_t>(14 + dib.size()));
    return file + dib + bits;
}

std::string PatternIco(int w, int h, int bits, bool png) {
    std::string image;
    if (png) {
        image = PatternPng(w, h, {PNG_COLOR_TYPE_RGBA, 8});
    } else {
        image = PatternBmp(w, h, {bits}).substr(14); // no file header
        // An icon's DIB header counts the colour rows and the mask rows together, so 23 becomes
        // 46. The height is at offset 8, after the header size and the width.
        const uint32_t doubled = static_cast<uint32_t>(2 * h);
        for (int i = 0; i < 4; ++i) {
            image[8 + size_t(i)] = static_cast<char>(doubled >> (8 * i));
        }
        // The mask has one bit per pixel in rows padded to 32 bits: 8 bytes for 37 pixels.
        const size_t stride = (static_cast<size_t>(w) + 31) / 32 * 4;
        for (int r = 0; r < h; ++r) { // from the bottom row up
            std::string row(stride, '\0');
            const int y = h - 1 - r;
            for (int x = 0; x < w; ++x) {
                // A set mask bit marks a transparent pixel; here that is every third one along a
                // row, shifted from row to row.
                if ((x + y) % 3 == 0) {
                    row[size_t(x) / 8] = static_cast<char>(row[size_t(x) / 8] | 0x80 >> (x % 8));
                }
            }
            image += row;
        }
    }
    std::string ico;
    Le16(ico, 0);
    Le16(ico, 1); // an icon
    Le16(ico, 1); // one image
    // One byte per side: a size of 256 becomes 0, which is how the format writes it.
    ico += static_cast<char>(w & 0xFF);
    ico += static_cast<char>(h & 0xFF);
    // 16 for 4 bits; the 256 colours of 8 bits wrap to 0, and deeper pictures have no palette to
    // count.
    ico += static_cast<char>(bits <= 8 ? (1 << bits) & 0xFF : 0);
    ico += '\0';
    Le16(ico, 1);
    Le16(ico, static_cast<unsigned>(png ? 32 : bits));
    Le32(ico, static_cast<uint32_t>(image.size()));
    // The image starts after the 6-byte directory and its single 16-byte entry.
    Le32(ico, 6 + 16);
    return ico + image;
}

} // namespace fixtures
