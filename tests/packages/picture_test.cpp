// The icon decoders on their own: bounds on hostile input, the shrinking, the PNG encoder.

#include "fixtures.h"
#include "picture.h"
#include "picture_fixtures.h"

#include <functional>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

using namespace tovimo;

namespace {

using Decoder = std::function<Picture(std::string_view, const DecodeLimits&)>;

// The tests loop over a table of these, so a format joins the shared checks by supplying a decoder
// and a maker of valid bytes.
struct Format {
    const char* name;
    Decoder decode;
    std::function<std::string(int, int)> make;
};

// The order matters: later tests take the PNG maker as kFormats[0], the JPEG one as kFormats[1]
// and the BMP one as kFormats[3]. So do the names, because Claiming picks the header to patch by
// them and treats a name it does not know as JPEG.
const Format kFormats[] = {
    {"PNG", DecodePng,
     [](int w, int h) {
         return fixtures::PatternPng(w, h, {PNG_COLOR_TYPE_RGBA, 8});
     }},
    {"JPEG", DecodeJpeg,
     [](int w, int h) { return fixtures::PatternJpeg(w, h, fixtures::JpegKind::Rgb420); }},
    {"GIF", DecodeGif, [](int w, int h) { return fixtures::PatternGif(w, h, {}); }},
    {"BMP", DecodeBmp, [](int w, int h) { return fixtures::PatternBmp(w, h, {}); }},
    {"ICO", DecodeIco, [](int w, int h) { return fixtures::PatternIco(w, h, 8); }},
};

// Overwrites two bytes in place, low byte first; both must already exist. The casts keep eight
// bits each, so 65535 gives FF FF and anything larger loses its upper bits.
void PutLe16(std::string& s, size_t at, unsigned v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}

void PutBe16(std::string& s, size_t at, unsigned v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

// The same small picture with a header that claims w x h pixels.
std::string Claiming(const char* format, uint32_t w, uint32_t h) {
    const std::string name = format;
    if (name == "PNG") {
        return fixtures::PngClaiming(w, h);
    }
    if (name == "GIF") { // the logical screen and the image both claim it
        std::string gif = fixtures::PatternGif(8, 8, {});
        PutLe16(gif, 6, w);
        PutLe16(gif, 8, h);
        // The global palette fills 3 * 256 bytes after the first 13, and its colours may contain a
        // comma byte. Searching from 781 on finds the image descriptor's comma, with the width 5
        // and the height 7 bytes behind it.
        const size_t image = gif.find(',', 13 + 3 * 256);
        PutLe16(gif, image + 5, w);
        PutLe16(gif, image + 7, h);
        return gif;
    }
    if (name == "ICO") { // the bitmap's header: its height counts the mask too
        // The bitmap header starts at 22, after a 6-byte file header and one 16-byte directory
        // entry. The loop writes its 32-bit width and height low byte first, so a claim of 5000
        // rows is stored as 10000. The directory entry still says 8 x 8.
        std::string ico = fixtures::PatternIco(8, 8, 8);
        for (int i = 0; i < 4; ++i) {
            ico[22 + 4 + size_t(i)] = static_cast<char>(w >> (8 * i));
            ico[22 + 8 + size_t(i)] = static_cast<char>((2 * h) >> (8 * i));
        }
        return ico;
    }
    if (name == "BMP") {
        std::string bmp = fixtures::PatternBmp(8, 8, {});
        for (int i = 0; i < 4; ++i) {
            bmp[18 + size_t(i)] = static_cast<char>(w >> (8 * i));
            bmp[22 + size_t(i)] = static_cast<char>(h >> (8 * i));
        }
        return bmp;
    }
    std::string jpeg = fixtures::PatternJpeg(8, 8, fixtures::JpegKind::Rgb420);
    // Looks for the baseline frame marker behind the two bytes that open the file. Marker, segment
    // length and sample precision take five bytes, then comes the height, and the width after it.
    const size_t sof = jpeg.find("\xFF\xC0", 2, 2);
    PutBe16(jpeg, sof + 5, h);
    PutBe16(jpeg, sof + 7, w);
    return jpeg;
}

// 13 x 7 does not fill whole JPEG blocks, and its 24-bit BMP rows of 39 bytes are padded to 40, so
// the size reported must be the picture's and not that of the stored data.
TEST(Pictures, EveryFormatDecodesItsPatternAtItsSize) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        const Picture p = f.decode(f.make(13, 7), {});
        ASSERT_FALSE(p.IsNull());
        EXPECT_EQ(p.width, 13);
        EXPECT_EQ(p.height, 7);
        EXPECT_EQ(p.rgba.size(), 13u * 7u * 4u);
    }
}

// A header may claim any size; nothing is allocated beyond the limit, whatever the format.
TEST(Pictures, PixelLimitHoldsForEveryFormat) {
    DecodeLimits limits;
    // The limit includes its own value: 10 x 10 is exactly 100 pixels and passes, while one more
    // column or row makes 110 and is refused.
    limits.maxPixels = 100;
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        EXPECT_FALSE(f.decode(f.make(10, 10), limits).IsNull());
        EXPECT_TRUE(f.decode(f.make(11, 10), limits).IsNull());
        EXPECT_TRUE(f.decode(f.make(10, 11), limits).IsNull());
    }
}

TEST(Pictures, HugeClaimedSizesAreRefusedWithoutAllocating) {
    const struct {
        uint32_t w, h;
    } claims[] = {{65535, 65535}, {30000, 30000}, {5000, 5000}, {65535, 1}, {1, 65535}};
    for (const Format& f : kFormats) {
        for (const auto& c : claims) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(c.w) + "x" +
                         std::to_string(c.h));
            const std::string bytes = Claiming(f.name, c.w, c.h);
            ASSERT_LT(bytes.size(), 4096u);
            // Over the limit, refused at the header; within it, the data runs out long before.
            const Picture p = f.decode(bytes, {});
            if (!p.IsNull()) {
                EXPECT_EQ(std::string(f.name), "JPEG"); // libjpeg fills what is missing
                // Widened to 64 bits before multiplying, since 65535 * 65535 does not fit in an
                // int.
                EXPECT_LE(int64_t{p.width} * p.height, DecodeLimits{}.maxPixels);
            }
        }
    }
    // Read as signed, this height is the lowest 32-bit integer. BMP uses a negative height for
    // top-down rows, and this value has no positive counterpart to turn it into.
    EXPECT_TRUE(DecodeBmp(Claiming("BMP", 0x7FFFFFFF, 0x80000000u), {}).IsNull());
}

// Data cut anywhere: no crash, no read past the end (the sanitizer build sees to that), and a
// picture only where the format lets the rest be filled in.
TEST(Pictures, TruncatedDataNeverCrashes) {
    for (const Format& f : kFormats) {
        const std::string whole = f.make(29, 17);
        // The step grows with the cut: lengths 0 to 8 are each tried, then 10, 12, 14, 16, 19 and
        // so on. That covers the headers closely without decoding longer files at each length.
        for (size_t keep = 0; keep < whole.size(); keep += 1 + keep / 8) {
            SCOPED_TRACE(std::string(f.name) + " cut to " + std::to_string(keep));
            const Picture p = f.decode(std::string_view(whole).substr(0, keep), {});
            if (!p.IsNull()) {
                EXPECT_EQ(p.rgba.size(), size_t(p.width) * p.height * 4);
            }
        }
    }
    // A PNG or BMP whose pixel data is cut short is no picture.
    const std::string png = kFormats[0].make(29, 17);
    // IEND takes the last 12 bytes, so dropping 20 also removes the CRC of the image data and the
    // end of its stream.
    EXPECT_TRUE(DecodePng(std::string_view(png).substr(0, png.size() - 20), {}).IsNull());
    const std::string bmp = kFormats[3].make(29, 17);
    // A 24-bit row of 29 pixels is 87 bytes, padded to 88, so the missing byte is padding and not
    // a pixel. The rows must still be there in full.
    EXPECT_TRUE(DecodeBmp(std::string_view(bmp).substr(0, bmp.size() - 1), {}).IsNull());
}

// A valid PNG of 6000 x 6000 black pixels is a few hundred kilobytes: refused by its size.
TEST(Pictures, DecompressionBombIsRefused) {
    const std::string bomb = fixtures::BlackPng(6000, 6000);
    ASSERT_LT(bomb.size(), size_t{1} << 20);
    EXPECT_TRUE(DecodePng(bomb, {}).IsNull());
    // The same bytes decode once the limit equals the pixel count, which shows that the size
    // caused the refusal and not a flaw in the data. This decode fills about 144 MB.
    DecodeLimits roomy;
    roomy.maxPixels = int64_t{6000} * 6000;
    const Picture p = DecodePng(bomb, roomy);
    EXPECT_EQ(p.width, 6000);
}

// A PNG taken apart into its chunks and put together again, each with a right CRC unless a
// case spoils one.
struct Chunk {
    std::string type;
    std::string data;
    bool badCrc = false;
};

std::vector<Chunk> Chunks(const std::string& png) {
    std::vector<Chunk> out;
    // Starts behind the 8-byte signature. A chunk has 12 bytes besides its data, for length, type
    // and CRC. The CRC is dropped here, because Joined computes it anew.
    for (size_t at = 8; at + 12 <= png.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
        const size_t length = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
        out.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
        at += 12 + length;
    }
    return out;
}

std::string Joined(const std::vector<Chunk>& chunks) {
    std::string png = "\x89PNG\r\n\x1a\n";
    const auto be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            png += static_cast<char>((v >> shift) & 0xFF);
        }
    };
    for (const Chunk& c : chunks) {
        be32(static_cast<uint32_t>(c.data.size()));
        const std::string body = c.type + c.data;
        png += body;
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
        be32(c.badCrc ? crc ^ 1 : crc);
    }
    return png;
}

// `size` must be the exact inflated length: a smaller buffer makes uncompress fail, and a larger
// one would come back with zeros at its end.
std::string Inflated(const std::string& zlibData, size_t size) {
    std::string out(size, '\0');
    uLongf got = size;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &got,
                         reinterpret_cast<const Bytef*>(zlibData.data()), zlibData.size()),
              Z_OK);
    return out;
}

std::string Deflated(const std::string& raw) {
    std::string out(compressBound(raw.size()), '\0');
    uLongf got = out.size();
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &got,
                       reinterpret_cast<const Bytef*>(raw.data()), raw.size()),
              Z_OK);
    out.resize(got);
    return out;
}

// The image data of `chunks` as one zlib stream, its first IDAT standing for all.
std::string& OneIdat(std::vector<Chunk>& chunks) {
    std::string all;
    for (const Chunk& c : chunks) {
        if (c.type == "IDAT") {
            all += c.data;
        }
    }
    // The old chunks go first, then the joined one is put before the last chunk, which has to be
    // IEND. The reference returned points into the vector, so it holds until the next insertion or
    // removal.
    std::erase_if(chunks, [](const Chunk& c) { return c.type == "IDAT"; });
    chunks.insert(chunks.end() - 1, Chunk{"IDAT", all});
    return chunks[chunks.size() - 2].data;
}

// DecodePng's quick way must give what libpng gives, and leave to libpng whatever it cannot be
// sure of: filters, chunk layouts and flaws that libpng forgives or refuses.
TEST(Pictures, QuickPngPathAgreesWithLibpng) {
    constexpr int kW = 37, kH = 23;
    const auto rgba = [](int filters) {
        return fixtures::PatternPng(kW, kH, {PNG_COLOR_TYPE_RGBA, 8, false, false, filters});
    };
    const auto rgb = [](int filters) {
        return fixtures::PatternPng(kW, kH, {PNG_COLOR_TYPE_RGB, 8, false, false, filters});
    };
    const auto edited = [](std::string png, const std::function<void(std::vector<Chunk>&)>& edit) {
        std::vector<Chunk> chunks = Chunks(png);
        edit(chunks);
        return Joined(chunks);
    };
    // The first row's filter byte set to `filter`, the data deflated again.
    const auto withFilter = [&](unsigned char filter) {
        // The rows start unfiltered, so a new filter byte makes the decoders read row 0 as
        // differences from its neighbours. With 4, the highest filter PNG defines, the colours
        // change but the file stays valid. That is enough, since the decoders are compared with
        // each other and not with the pattern.
        return edited(rgba(PNG_FILTER_NONE), [&](std::vector<Chunk>& chunks) {
            std::string& idat = OneIdat(chunks);
            std::string raw = Inflated(idat, size_t{kH} * (kW * 4 + 1));
            raw[0] = static_cast<char>(filter);
            idat = Deflated(raw);
        });
    };
    struct Case {
        const char* name;
        std::string png;
        bool quick;   // the quick way answers
        bool picture; // a picture comes out at all
    };
    const Case cases[] = {
        {"RGBA, no filter", rgba(PNG_FILTER_NONE), true, true},
        {"RGBA, sub", rgba(PNG_FILTER_SUB), true, true},
        {"RGBA, up", rgba(PNG_FILTER_UP), true, true},
        {"RGBA, average", rgba(PNG_FILTER_AVG), true, true},
        {"RGBA, Paeth", rgba(PNG_FILTER_PAETH), true, true},
        {"RGBA, any filter", rgba(PNG_ALL_FILTERS), true, true},
        {"RGB, sub", rgb(PNG_FILTER_SUB), true, true},
        {"RGB, average", rgb(PNG_FILTER_AVG), true, true},
        {"RGB, Paeth", rgb(PNG_FILTER_PAETH), true, true},
        {"RGB, any filter", rgb(PNG_ALL_FILTERS), true, true},
        {"image data in three chunks",
         edited(rgba(PNG_ALL_FILTERS),
                [](std::vector<Chunk>& chunks) {
                    // A copy, because the erase below destroys the string OneIdat refers to. The
                    // last piece takes what the division leaves over: 100 bytes would split into
                    // 33, 33 and 34.
                    const std::string all = OneIdat(chunks);
                    std::erase_if(chunks, [](const Chunk& c) { return c.type == "IDAT"; });
                    const size_t third = all.size() / 3;
                    chunks.insert(chunks.end() - 1, {{"IDAT", all.substr(0, third)},
                                                     {"IDAT", all.substr(third, third)},
                                                     {"IDAT", all.substr(2 * third)}});
                }),
         true, true},
        {"a text chunk with a bad CRC",
         edited(
             rgba(PNG_ALL_FILTERS),
             [](std::vector<Chunk>& chunks) {
                 // The lower-case first letter marks a chunk that a decoder may skip, so its wrong
                 // CRC does not cost the picture. The length is given because the text contains a
                 // NUL.
                 chunks.insert(chunks.begin() + 1, Chunk{"tEXt", std::string("Title\0x", 7), true});
             }),
         true, true},
        {"RGB with a suggested palette",
         edited(rgb(PNG_ALL_FILTERS),
                [](std::vector<Chunk>& chunks) {
                    chunks.insert(chunks.begin() + 1, Chunk{"PLTE", std::string(6, '\x40')});
                }),
         true, true},
        {"RGB with a transparent colour",
         fixtures::PatternPng(kW, kH, {PNG_COLOR_TYPE_RGB, 8, true}), false, true},
        {"interlaced", fixtures::PatternPng(kW, kH, {PNG_COLOR_TYPE_RGBA, 8, false, true}), false,
         true},
        {"16 bits", fixtures::PatternPng(kW, kH, {PNG_COLOR_TYPE_RGBA, 16}), false, true},
        {"palette", fixtures::PatternPng(kW, kH, {PNG_COLOR_TYPE_PALETTE, 8}), false, true},
        {"no IEND", edited(rgba(0), [](std::vector<Chunk>& chunks) { chunks.pop_back(); }), false,
         true},
        {"bytes after the image data's stream",
         edited(rgba(0), [](std::vector<Chunk>& chunks) { OneIdat(chunks) += "more"; }), true,
         true},
        {"image data with a bad CRC",
         edited(rgba(0),
                [](std::vector<Chunk>& chunks) {
                    OneIdat(chunks);
                    chunks[chunks.size() - 2].badCrc = true;
                }),
         false, false},
        {"header with a bad CRC",
         edited(rgba(0), [](std::vector<Chunk>& chunks) { chunks.front().badCrc = true; }), false,
         false},
        {"an unknown critical chunk",
         edited(rgba(0),
                [](std::vector<Chunk>& chunks) {
                    chunks.insert(chunks.begin() + 1, Chunk{"ABCD", "x"});
                }),
         false, false},
        {"a chunk type that is not letters",
         edited(rgba(0),
                [](std::vector<Chunk>& chunks) {
                    // The lower-case start would make the chunk skippable, but the digit makes the
                    // name itself invalid.
                    chunks.insert(chunks.begin() + 1, Chunk{"ab1d", "x"});
                }),
         false, false},
        {"too little image data",
         edited(rgba(0),
                [&](std::vector<Chunk>& chunks) {
                    std::string& idat = OneIdat(chunks);
                    // 200 of the 3427 bytes are row 0 and 51 bytes of row 1. Deflated again they
                    // form a complete stream, so the shortage shows in the rows and not as a zlib
                    // error.
                    idat = Deflated(Inflated(idat, size_t{kH} * (kW * 4 + 1)).substr(0, 200));
                }),
         false, false},
        {"a filter that does not exist", withFilter(5), false, false},
        {"a filter that exists", withFilter(4), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // libpng alone is the yardstick. DecodePng has to match it in each case, and where
        // DecodePlainPng answers, its pixels are compared directly too.
        const Picture libpng = DecodePngThroughLibpng(c.png);
        const Picture both = DecodePng(c.png);
        EXPECT_EQ(DecodePlainPng(c.png).has_value(), c.quick);
        EXPECT_EQ(!libpng.IsNull(), c.picture);
        EXPECT_EQ(both.width, libpng.width);
        EXPECT_EQ(both.height, libpng.height);
        EXPECT_TRUE(both.rgba == libpng.rgba);
        if (const std::optional<Picture> quick = DecodePlainPng(c.png)) {
            EXPECT_TRUE(quick->rgba == libpng.rgba);
        }
    }
}

TEST(Pictures, PngHeaderSizeReadsOnlyTheHeader) {
    EXPECT_EQ(PngHeaderSize(fixtures::PngClaiming(100000, 3)), (PictureSize{100000, 3}));
    EXPECT_EQ(PngHeaderSize(kFormats[0].make(85, 70)), (PictureSize{85, 70}));
    EXPECT_FALSE(PngHeaderSize(kFormats[1].make(85, 70)));
    EXPECT_FALSE(PngHeaderSize(fixtures::PngClaiming(0, 3)));
    EXPECT_FALSE(PngHeaderSize(fixtures::PngClaiming(0x80000000u, 3)));
    // Signature, chunk length, type, width and height end at byte 24, so 23 bytes cut the height
    // short.
    EXPECT_FALSE(PngHeaderSize(kFormats[0].make(85, 70).substr(0, 23)));
}

Picture Row(std::vector<std::uint8_t> rgba) {
    Picture p;
    p.width = static_cast<int>(rgba.size() / 4);
    p.height = 1;
    p.rgba = std::move(rgba);
    return p;
}

TEST(Pictures, ShrinkAveragesTheAreaEachPixelCovers) {
    // In "thirds" a new pixel covers 1.5 old ones: the first is (0 + 90 / 2) / 1.5 = 30, the
    // second (90 / 2 + 180) / 1.5 = 150. Colours are weighted by alpha, so the clear blue pixel
    // adds nothing to the red, while alpha averages to 127.5 and rounds to 128. When the weights
    // sum to 0 the result is zeros.
    const struct {
        const char* label;
        Picture in;
        int maxWidth;
        std::vector<std::uint8_t> out;
    } cases[] = {
        {"fits: unchanged", Row({1, 2, 3, 4, 5, 6, 7, 8}), 2, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"halves", Row({0, 0, 0, 255, 100, 50, 200, 255}), 1, {50, 25, 100, 255}},
        // Three into two: each new pixel takes one old pixel and half of the middle one.
        {"thirds",
         Row({0, 0, 0, 255, 90, 90, 90, 255, 180, 180, 180, 255}),
         2,
         {30, 30, 30, 255, 150, 150, 150, 255}},
        // A transparent pixel lends no colour, only transparency.
        {"alpha weights colour", Row({255, 0, 0, 255, 0, 0, 255, 0}), 1, {255, 0, 0, 128}},
        {"all transparent", Row({255, 0, 0, 0, 0, 0, 255, 0}), 1, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Picture out = ShrinkToFit(c.in, c.maxWidth, 1);
        EXPECT_EQ(out.width, static_cast<int>(c.out.size() / 4));
        EXPECT_EQ(out.height, 1);
        EXPECT_EQ(out.rgba, c.out);
    }
    // Each side on its own: 640 x 1 into 49 x 40 keeps its one row.
    Picture wide = Row(std::vector<std::uint8_t>(640 * 4, 200));
    const Picture out = ShrinkToFit(wide, 49, 40);
    EXPECT_EQ(out.width, 49);
    EXPECT_EQ(out.height, 1);
    EXPECT_EQ(out.rgba, std::vector<std::uint8_t>(49 * 4, 200));
}

TEST(Pictures, EncodedPngDecodesToTheSamePixels) {
    const Picture original = DecodePng(kFormats[0].make(31, 9), {});
    ASSERT_FALSE(original.IsNull());
    const std::string png = EncodePng(original);
    ASSERT_FALSE(png.empty());
    const Picture back = DecodePng(png, {});
    EXPECT_EQ(back.width, 31);
    EXPECT_EQ(back.height, 9);
    EXPECT_EQ(back.rgba, original.rgba);
    EXPECT_TRUE(EncodePng(Picture{}).empty());
    // 2 x 2 pixels need 16 bytes; with 3 the encoder has to refuse instead of reading past the
    // vector.
    EXPECT_TRUE(EncodePng(Picture{2, 2, std::vector<std::uint8_t>(3), {}, 0}).empty());
}

} // namespace
