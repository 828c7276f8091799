// The icon decoders on their own: bounds on hostile input, the shrinking, the PNG encoder.

#include "fixtures.h"
#include "picture.h"
#include "picture_fixtures.h"

#include <functional>
#include <gtest/gtest.h>
#include <png.h>

using namespace tovimo;

namespace {

using Decoder = std::function<Picture(std::string_view, const DecodeLimits&)>;

struct Format {
    const char* name;
    Decoder decode;
    std::function<std::string(int, int)> make;
};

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
        const size_t image = gif.find(',', 13 + 3 * 256);
        PutLe16(gif, image + 5, w);
        PutLe16(gif, image + 7, h);
        return gif;
    }
    if (name == "ICO") { // the bitmap's header: its height counts the mask too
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
    const size_t sof = jpeg.find("\xFF\xC0", 2, 2);
    PutBe16(jpeg, sof + 5, h);
    PutBe16(jpeg, sof + 7, w);
    return jpeg;
}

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
                EXPECT_LE(int64_t{p.width} * p.height, DecodeLimits{}.maxPixels);
            }
        }
    }
    EXPECT_TRUE(DecodeBmp(Claiming("BMP", 0x7FFFFFFF, 0x80000000u), {}).IsNull());
}

// Data cut anywhere: no crash, no read past the end (the sanitizer build sees to that), and a
// picture only where the format lets the rest be filled in.
TEST(Pictures, TruncatedDataNeverCrashes) {
    for (const Format& f : kFormats) {
        const std::string whole = f.make(29, 17);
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
    EXPECT_TRUE(DecodePng(std::string_view(png).substr(0, png.size() - 20), {}).IsNull());
    const std::string bmp = kFormats[3].make(29, 17);
    EXPECT_TRUE(DecodeBmp(std::string_view(bmp).substr(0, bmp.size() - 1), {}).IsNull());
}

// A valid PNG of 6000 x 6000 black pixels is a few hundred kilobytes: refused by its size.
TEST(Pictures, DecompressionBombIsRefused) {
    const std::string bomb = fixtures::BlackPng(6000, 6000);
    ASSERT_LT(bomb.size(), size_t{1} << 20);
    EXPECT_TRUE(DecodePng(bomb, {}).IsNull());
    DecodeLimits roomy;
    roomy.maxPixels = int64_t{6000} * 6000;
    const Picture p = DecodePng(bomb, roomy);
    EXPECT_EQ(p.width, 6000);
}

TEST(Pictures, PngHeaderSizeReadsOnlyTheHeader) {
    EXPECT_EQ(PngHeaderSize(fixtures::PngClaiming(100000, 3)), (PictureSize{100000, 3}));
    EXPECT_EQ(PngHeaderSize(kFormats[0].make(85, 70)), (PictureSize{85, 70}));
    EXPECT_FALSE(PngHeaderSize(kFormats[1].make(85, 70)));
    EXPECT_FALSE(PngHeaderSize(fixtures::PngClaiming(0, 3)));
    EXPECT_FALSE(PngHeaderSize(fixtures::PngClaiming(0x80000000u, 3)));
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
    EXPECT_TRUE(EncodePng(Picture{2, 2, std::vector<std::uint8_t>(3), {}, 0}).empty());
}

} // namespace
