// The icon decoders give the pixels QImage gives for the same bytes: exactly, but for 32-bit ICO
// images, which QImage passes through premultiplied alpha and so may round one level away.

#include "../catalogue/temp_dir.h"
#include "fixtures.h"
#include "package_reader.h"
#include "picture.h"
#include "picture_fixtures.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <cstdlib>
#include <gtest/gtest.h>
#include <png.h>

using namespace tovimo;
using fixtures::BmpKind;
using fixtures::GifKind;
using fixtures::JpegKind;
using fixtures::PngKind;

namespace {

QImage QtDecode(const std::string& bytes, const char* format) {
    // fromRawData does not copy, so `bytes` must stay alive while the reader works; it does, as
    // the decoded image is complete before the function returns.
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // With detection off, only the decoder for the named format is tried. A fixture in the wrong
    // format then gives a null image, which the tests check for, instead of being read by some
    // other decoder.
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    QImage image;
    if (!reader.read(&image)) {
        return {};
    }
    // This format keeps red, green, blue and alpha as four bytes in that order, not premultiplied,
    // so the result can be compared byte by byte with Picture::rgba.
    return image.convertToFormat(QImage::Format_RGBA8888);
}

// The largest difference of any channel over the picture; the colour of a fully transparent
// pixel does not count, since nothing of it is ever seen.
int LargestDifference(const Picture& ours, const QImage& theirs, std::string& where) {
    // Both pictures must have the same size, because the loops run over `ours` and index `theirs`
    // unchecked; the tests assert the sizes first. If nothing differs, `where` is left as the
    // caller passed it.
    int largest = 0;
    for (int y = 0; y < ours.height; ++y) {
        const uchar* line = theirs.constScanLine(y);
        for (int x = 0; x < ours.width; ++x) {
            // Our rows lie one after another without padding, while a QImage row has to be found
            // through constScanLine. Widening y first makes the whole product a size_t.
            const uint8_t* a = ours.rgba.data() + (size_t(y) * ours.width + x) * 4;
            const uchar* b = line + x * 4;
            // The exception needs alpha 0 on both sides. If only one side is transparent, all four
            // channels count, so alpha 0 against 255 gives a difference of 255.
            const int channels = (a[3] == 0 && b[3] == 0) ? 0 : 4;
            for (int c = 0; c < channels; ++c) {
                const int d = std::abs(int(a[c]) - int(b[c]));
                // The strict comparison keeps the first place where the largest difference occurs.
                if (d > largest) {
                    largest = d;
                    where = "(" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                            std::to_string(c) + ": " + std::to_string(a[c]) + " against " +
                            std::to_string(b[c]);
                }
            }
        }
    }
    return largest;
}

// One picture to be decoded by both sides. The tolerance comes last so that the lists below can
// leave it out and get an exact comparison.
struct Case {
    std::string label;
    std::string bytes;
    std::string name; // the entry name: its extension picks the decoder
    const char* qtFormat;
    int tolerance = 0; // the largest difference allowed per channel
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    // At 1 bit, 37 pixels take five bytes with three bits to spare; at 24 bits they take 111
    // bytes, which BMP pads to 112.
    const int w = 37, h = 23; // odd sizes: row padding and partial bytes show
    // In each kind the third value asks for tRNS and the fourth for interlacing. 16-bit RGB with
    // tRNS is left out because it has a test of its own below.
    const struct {
        const char* label;
        PngKind kind;
    } pngs[] = {
        {"gray 1", {PNG_COLOR_TYPE_GRAY, 1}},
        {"gray 2", {PNG_COLOR_TYPE_GRAY, 2}},
        {"gray 4", {PNG_COLOR_TYPE_GRAY, 4}},
        {"gray 8", {PNG_COLOR_TYPE_GRAY, 8}},
        {"gray 16", {PNG_COLOR_TYPE_GRAY, 16}},
        {"gray 8 with tRNS", {PNG_COLOR_TYPE_GRAY, 8, true}},
        {"gray 2 with tRNS", {PNG_COLOR_TYPE_GRAY, 2, true}},
        {"gray 16 with tRNS", {PNG_COLOR_TYPE_GRAY, 16, true}},
        {"gray+alpha 8", {PNG_COLOR_TYPE_GRAY_ALPHA, 8}},
        {"gray+alpha 16", {PNG_COLOR_TYPE_GRAY_ALPHA, 16}},
        {"RGB 8", {PNG_COLOR_TYPE_RGB, 8}},
        {"RGB 16", {PNG_COLOR_TYPE_RGB, 16}},
        {"RGB 8 with tRNS", {PNG_COLOR_TYPE_RGB, 8, true}},
        {"RGBA 8", {PNG_COLOR_TYPE_RGBA, 8}},
        {"RGBA 16", {PNG_COLOR_TYPE_RGBA, 16}},
        {"palette 1", {PNG_COLOR_TYPE_PALETTE, 1}},
        {"palette 2", {PNG_COLOR_TYPE_PALETTE, 2}},
        {"palette 4", {PNG_COLOR_TYPE_PALETTE, 4}},
        {"palette 8", {PNG_COLOR_TYPE_PALETTE, 8}},
        {"palette 8 with tRNS", {PNG_COLOR_TYPE_PALETTE, 8, true}},
        {"palette 1 with tRNS", {PNG_COLOR_TYPE_PALETTE, 1, true}},
        {"RGBA 8 interlaced", {PNG_COLOR_TYPE_RGBA, 8, false, true}},
        {"palette 4 interlaced", {PNG_COLOR_TYPE_PALETTE, 4, false, true}},
    };
    for (const auto& p : pngs) {
        cases.push_back(
            {std::string("PNG ") + p.label, fixtures::PatternPng(w, h, p.kind), "i.png", "png"});
    }
    // JPEG loses detail when the fixture is written, yet the tolerance stays 0: both sides decode
    // the same finished bytes.
    const struct {
        const char* label;
        JpegKind kind;
    } jpegs[] = {
        {"gray", JpegKind::Gray},          {"YCbCr 4:4:4", JpegKind::Rgb444},
        {"YCbCr 4:2:0", JpegKind::Rgb420}, {"progressive", JpegKind::Progressive},
        {"CMYK", JpegKind::Cmyk},
    };
    for (const auto& j : jpegs) {
        cases.push_back(
            {std::string("JPEG ") + j.label, fixtures::PatternJpeg(w, h, j.kind), "i.jpg", "jpeg"});
    }
    // After the colour bits the flags are, in order: transparent, interlaced, local palette, part
    // of the screen, two images.
    const struct {
        const char* label;
        GifKind kind;
    } gifs[] = {
        {"256 colours", {8}},
        {"2 colours", {1}},
        {"16 colours, transparent", {4, true}},
        {"interlaced", {8, false, true}},
        {"local palette", {6, false, false, true}},
        {"part of the screen", {8, false, false, false, true}},
        {"transparent part of the screen", {8, true, false, false, true}},
        {"two images", {8, false, false, false, false, true}},
    };
    for (const auto& g : gifs) {
        cases.push_back(
            {std::string("GIF ") + g.label, fixtures::PatternGif(w, h, g.kind), "i.gif", "gif"});
    }
    // The values are bits per pixel, compression, header size and top-down order. The header size
    // selects the layout: 12 bytes for OS/2, 40 for the common header, 108 for V4 and 124 for V5.
    const struct {
        const char* label;
        BmpKind kind;
    } bmps[] = {
        {"1 bit", {1}},
        {"4 bits", {4}},
        {"8 bits", {8}},
        {"16 bits 5-5-5", {16}},
        {"16 bits 5-6-5", {16, BmpKind::BitFields}},
        {"24 bits", {24}},
        {"32 bits", {32}},
        {"32 bits with alpha (V4)", {32, BmpKind::BitFields, 108}},
        {"32 bits with alpha (V5)", {32, BmpKind::BitFields, 124}},
        {"24 bits top-down", {24, BmpKind::Rgb, 40, true}},
        {"8 bits top-down", {8, BmpKind::Rgb, 40, true}},
        {"RLE8", {8, BmpKind::Rle8}},
        {"RLE4", {4, BmpKind::Rle4}},
        {"OS/2 24 bits", {24, BmpKind::Rgb, 12}},
        {"OS/2 8 bits", {8, BmpKind::Rgb, 12}},
    };
    for (const auto& b : bmps) {
        cases.push_back(
            {std::string("BMP ") + b.label, fixtures::PatternBmp(w, h, b.kind), "i.bmp", "bmp"});
    }
    // An example of the rounding that the tolerance of 1 allows: with alpha 90, a channel of 100
    // becomes 35 when premultiplied and 99 when divided back.
    const struct {
        const char* label;
        int bits;
        bool png;
        int tolerance;
    } icos[] = {{"1 bit", 1, false, 0},    {"4 bits", 4, false, 0},   {"8 bits", 8, false, 0},
                {"24 bits", 24, false, 0}, {"32 bits", 32, false, 1}, {"PNG", 32, true, 0}};
    for (const auto& i : icos) {
        cases.push_back({std::string("ICO ") + i.label, fixtures::PatternIco(w, h, i.bits, i.png),
                         "i.ico", "ico", i.tolerance});
    }
    return cases;
}

TEST(DecodersAgainstQImage, SamePixels) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.label);
        const QImage theirs = QtDecode(c.bytes, c.qtFormat);
        // The checks run from the fixture to the sizes to the buffer, since LargestDifference
        // relies on them. A failed ASSERT ends the whole test, so later cases are not reached; a
        // failed EXPECT_LE lets them run.
        ASSERT_FALSE(theirs.isNull()) << "QImage rejects the fixture";
        const Picture ours = DecodePicture(c.bytes, c.name);
        ASSERT_EQ(ours.width, theirs.width());
        ASSERT_EQ(ours.height, theirs.height());
        ASSERT_EQ(ours.rgba.size(), size_t(ours.width) * ours.height * 4);
        std::string where;
        EXPECT_LE(LargestDifference(ours, theirs, where), c.tolerance) << where;
    }
}

// The candidates of encrypted packages at the corners of the size windows, through the whole
// reader: the icon that wins is the one QImage decodes, pixel for pixel.
TEST(DecodersAgainstQImage, EncryptedWindowCorners) {
    TempDir dir;
    ReadLimits asDecoded;
    // Far above any picture used here, the widest being 121 pixels, because the test expects the
    // winning icon at its own size.
    asDecoded.iconMaxWidth = asDecoded.iconMaxHeight = 1 << 20;
    const struct {
        int w, h;
    } corners[] = {{80, 65},  {90, 75},  {90, 73},  {100, 83},
                   {101, 82}, {111, 92}, {110, 90}, {120, 100}};
    for (const auto& corner : corners) {
        SCOPED_TRACE(std::to_string(corner.w) + "x" + std::to_string(corner.h));
        const std::string png = fixtures::PatternPng(corner.w, corner.h, {PNG_COLOR_TYPE_RGBA, 8});
        const auto file = dir.path() / "e.zip";
        // The file is replaced on each turn. The 121 x 95 picture has a size that none of the
        // corners has, so if it were chosen instead of w/icon.png, the size checks would fail.
        // Colour type 2 is RGB.
        fixtures::WriteZip(file, {{"w/config.xml.spm", "opaque"},
                                  {"w/wide.png", fixtures::PatternPng(121, 95, {2, 8})},
                                  {"w/icon.png", png}});
        // Declared inside the loop, so an icon from an earlier corner cannot satisfy the check
        // below.
        WidgetInfo out;
        ASSERT_TRUE(ReadWidgetLimited(file, "e.zip", out, asDecoded));
        ASSERT_TRUE(out.icon);
        const QImage theirs = QtDecode(png, "png");
        ASSERT_EQ(out.icon->width, theirs.width());
        ASSERT_EQ(out.icon->height, theirs.height());
        std::string where;
        EXPECT_EQ(LargestDifference(*out.icon, theirs, where), 0) << where;
    }
}

// QImage (Qt 6.4) garbles 16-bit RGB with a tRNS colour, so this kind is held against the same
// picture without tRNS: the same colours, and transparent exactly where the key colour is.
TEST(DecodersAgainstQImage, Rgb16WithTransparentColour) {
    const std::string keyed = fixtures::PatternPng(37, 23, {PNG_COLOR_TYPE_RGB, 16, true});
    const std::string plain = fixtures::PatternPng(37, 23, {PNG_COLOR_TYPE_RGB, 16, false});
    // Our decoder gets the keyed file and QImage the plain one; the two differ only in the tRNS
    // colour.
    const Picture ours = DecodePicture(keyed, "i.png");
    const QImage theirs = QtDecode(plain, "png");
    ASSERT_EQ(ours.width, theirs.width());
    ASSERT_EQ(ours.height, theirs.height());
    // The key colour is the one at (1, 1), compared in all 16 bits.
    const auto sample = [](int x, int y, int c) {
        // Repeats the 16-bit formula of PatternPng and must stay in step with it. At (1, 1)
        // channel 0 is 135, and 135 * 257 is 34695, or 0x8787.
        return fixtures::PatternSample(x, y, c, 65536) * 257 % 65536;
    };
    int transparent = 0;
    for (int y = 0; y < ours.height; ++y) {
        for (int x = 0; x < ours.width; ++x) {
            SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
            const uint8_t* a = ours.rgba.data() + (size_t(y) * ours.width + x) * 4;
            const uchar* b = theirs.constScanLine(y) + x * 4;
            // Only the colours are compared here, as the plain picture has no transparency to
            // compare with.
            EXPECT_EQ(std::vector<int>(a, a + 3), std::vector<int>(b, b + 3));
            // Samples of 135 and 390 become 0x8787 and 0x8786. They look equal once cut to 8 bits,
            // so a decoder that matches the key after reducing the depth would make too many
            // pixels transparent.
            const bool isKey = sample(x, y, 0) == sample(1, 1, 0) &&
                               sample(x, y, 1) == sample(1, 1, 1) &&
                               sample(x, y, 2) == sample(1, 1, 2);
            EXPECT_EQ(a[3], isKey ? 0 : 255);
            transparent += isKey ? 1 : 0;
        }
    }
    // Makes sure the transparent branch was exercised; the pixel at (1, 1) matches itself.
    EXPECT_GE(transparent, 1);
}

} // namespace
