/*
 * Checks the drawn application icon, its encoding as a multi-image .ico file, and the palette
 * reduction behind the low-depth images. The drawing is sampled at a few telling pixels first. The
 * .ico test then walks the file's directory by hand, checks each entry's fields and size, and
 * decodes each image alone to compare it with a fresh drawing. The last test feeds ReducedPalette
 * small synthetic images whose best results are easy to reason about.
 */
#include "app_icon.h"

#include <QBuffer>
#include <QImageReader>
#include <QtEndian>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

TEST(AppIcon, EverySizeIsDrawnWithTransparentCornersAndAnOpaqueMiddle) {
    for (int size : tovimo::kIconSizes) {
        const QImage icon = tovimo::DrawAppIcon(size);
        ASSERT_EQ(icon.size(), QSize(size, size));
        EXPECT_TRUE(icon.hasAlphaChannel());
        EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << size;
        EXPECT_EQ(qAlpha(icon.pixel(size - 1, size - 1)), 0) << size;
        EXPECT_EQ(qAlpha(icon.pixel(size / 2, size / 2)), 255) << size;
        // The ticked tile (lower right) is orange, the one above it light.
        const QColor ticked = icon.pixelColor(size * 5 / 8, size * 5 / 8);
        // Both samples share a column and differ in row: at size 16 they are pixels (10, 10) and
        // (10, 6).
        const QColor light = icon.pixelColor(size * 5 / 8, size * 3 / 8);
        EXPECT_GT(ticked.red(), ticked.blue()) << size;
        EXPECT_GT(light.blue(), 200) << size;
    }
    const QList<QSize> sizes = tovimo::AppIcon().availableSizes();
    for (int size : tovimo::kIconSizes) {
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
    }
}

// The .ico holds the ten images of the program's icon; each entry's data stands on its own: a
// one-image .ico made of that entry decodes to the drawing, its colours within its depth.
TEST(AppIcon, IcoFileListsTenImagesAndEachDecodes) {
    const QByteArray ico = tovimo::IcoFile(tovimo::kIcoImages);
    auto u16 = [&](qsizetype at) { return qFromLittleEndian<quint16>(ico.constData() + at); };
    auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(ico.constData() + at); };
    struct Expected {
        // The order matters: entry i of the file's directory is compared with element i here.
        int size, bits;
    } expected[] = {{16, 4}, {32, 4},  {48, 4},  {16, 8},  {32, 8},
                    {48, 8}, {16, 32}, {32, 32}, {48, 32}, {256, 32}};
    // The directory takes 6 header bytes plus 16 for each of 10 entries, 166 in all. Stopping here
    // on a shorter file keeps the raw reads below inside the buffer.
    ASSERT_GE(ico.size(), 6 + 16 * 10);
    EXPECT_EQ(u16(0), 0);
    EXPECT_EQ(u16(2), 1);
    ASSERT_EQ(u16(4), 10);
    qsizetype end = 6 + 16 * 10; // entries follow the directory back to back
    for (int i = 0; i < 10; ++i) {
        const auto [size, bits] = expected[i];
        SCOPED_TRACE(std::to_string(size) + " px at " + std::to_string(bits) + " bits");
        const qsizetype entry = 6 + 16 * i;
        // Width and height have one byte each in the directory, so 256 does not fit and is written
        // as 0.
        EXPECT_EQ(static_cast<unsigned char>(ico[entry]), size == 256 ? 0 : size);
        EXPECT_EQ(static_cast<unsigned char>(ico[entry + 1]), size == 256 ? 0 : size);
        // The colour count is also a single byte: 16 for a 4-bit image, and 0 where the count is
        // 256 or there is no palette.
        EXPECT_EQ(static_cast<unsigned char>(ico[entry + 2]), bits == 4 ? 16 : 0);
        EXPECT_EQ(u16(entry + 4), 1);
        EXPECT_EQ(u16(entry + 6), bits);
        const quint32 length = u32(entry + 8);
        const quint32 offset = u32(entry + 12);
        // Each offset must equal the end of the previous entry's data, so gaps and overlaps both
        // fail. The first image must start at 166.
        EXPECT_EQ(qsizetype(offset), end);
        // The sum is made in qsizetype because two large 32-bit values could wrap round and pass
        // the check.
        ASSERT_LE(qsizetype(offset) + qsizetype(length), ico.size());
        end = qsizetype(offset) + qsizetype(length);
        const QByteArray data = ico.mid(offset, length);

        QImage decoded;
        if (size == 256) {
            ASSERT_TRUE(decoded.loadFromData(data, "PNG"));
        } else {
            // Info header, palette, colour rows and mask rows, nothing more or less.
            const auto h = [&](int at) {
                return qFromLittleEndian<quint32>(data.constData() + at);
            };
            ASSERT_GE(data.size(), 40);
            EXPECT_EQ(h(0), 40u);
            EXPECT_EQ(h(4), quint32(size));
            // The header's height counts the colour rows and the mask rows together, so a 16-pixel
            // image says 32.
            EXPECT_EQ(h(8), quint32(2 * size));
            EXPECT_EQ(qFromLittleEndian<quint16>(data.constData() + 14), bits);
            const int palette = bits <= 8 ? 1 << bits : 0;
            // Colour rows and 1-bit mask rows are each padded to whole 32-bit words. For 16 pixels
            // at 4 bits a colour row takes 2 words and a mask row 1, so 3 * 4 * 16 = 192 bytes;
            // with the 40-byte header and 16 palette entries of 4 bytes the image is 296 bytes.
            const int rows = ((size * bits + 31) / 32 + (size + 31) / 32) * 4 * size;
            EXPECT_EQ(data.size(), 40 + 4 * palette + rows);

            QByteArray single = ico.mid(entry, 16);
            // In the one-image file the data follows one header and one entry, so the copied
            // entry's offset, at byte 12, becomes 22.
            qToLittleEndian<quint32>(6 + 16, single.data() + 12);
            // The first 4 bytes are reused and the image count becomes 1. The explicit length 2
            // keeps the zero byte, which would otherwise end the string.
            single = ico.left(4) + QByteArray("\x01\x00", 2) + single + data;
            QBuffer buffer(&single);
            QImageReader reader(&buffer, "ico");
            ASSERT_TRUE(reader.read(&decoded)) << reader.errorString().toStdString();
        }
        ASSERT_EQ(decoded.size(), QSize(size, size));
        decoded = decoded.convertToFormat(QImage::Format_ARGB32);

        // The corners are left to the screen, the middle is not; the ticked tile stays orange.
        const QImage drawing = tovimo::DrawAppIcon(size);
        EXPECT_EQ(qAlpha(decoded.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(decoded.pixel(size - 1, size - 1)), 0);
        EXPECT_EQ(qAlpha(decoded.pixel(size / 2, size / 2)), 255);
        const QColor ticked = decoded.pixelColor(size * 5 / 8, size * 5 / 8);
        EXPECT_GT(ticked.red(), ticked.blue() + 100);
        std::set<QRgb> colours;
        double error = 0;
        int opaque = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const QRgb d = decoded.pixel(x, y);
                const QRgb want = drawing.pixel(x, y);
                // 32 bits keep the drawing's alpha; fewer bits have only the mask, which
                // shows the pixels of at least half opacity.
                if (bits == 32) {
                    EXPECT_NEAR(qAlpha(d), qAlpha(want), 1) << x << "," << y;
                } else {
                    EXPECT_EQ(qAlpha(d), qAlpha(want) >= 128 ? 255 : 0) << x << "," << y;
                }
                // Pixels the mask hides are left out of the colour count and the average, as their
                // colour is never seen.
                if (qAlpha(want) < 128) {
                    continue;
                }
                colours.insert(d);
                // The error of a pixel is the sum of its red, green and blue differences, so it
                // ranges from 0 to 765.
                error += std::abs(qRed(d) - qRed(want)) + std::abs(qGreen(d) - qGreen(want)) +
                         std::abs(qBlue(d) - qBlue(want));
                ++opaque;
            }
        }
        if (bits <= 8) {
            EXPECT_LE(colours.size(), size_t{1} << bits);
        }
        // Palette reduction keeps the drawing recognisable: a small average error per pixel.
        EXPECT_LT(error / opaque, bits == 4 ? 24 : bits == 8 ? 8 : 2) << error / opaque;
    }
    // Nothing may trail the last image.
    EXPECT_EQ(end, ico.size());
}

TEST(AppIcon, ReducedPaletteIsExactForFewColoursAndBoundedForMany) {
    QImage few(4, 1, QImage::Format_ARGB32);
    few.setPixel(0, 0, qRgb(10, 20, 30));
    few.setPixel(1, 0, qRgb(200, 0, 0));
    few.setPixel(2, 0, qRgba(0, 255, 0, 100)); // see-through: not in the palette
    few.setPixel(3, 0, qRgb(10, 20, 30));
    // There is room for 15 colours but two distinct opaque ones, so both must come back unchanged
    // and the repeated one adds nothing. Comparing as sets leaves the palette's order free.
    const std::vector<QRgb> exact = tovimo::ReducedPalette(few, 15);
    EXPECT_EQ(std::set<QRgb>(exact.begin(), exact.end()),
              (std::set<QRgb>{qRgb(10, 20, 30), qRgb(200, 0, 0)}));

    QImage ramp(256, 3, QImage::Format_ARGB32);
    for (int x = 0; x < 256; ++x) {
        ramp.setPixel(x, 0, qRgb(x, 0, 0));
        ramp.setPixel(x, 1, qRgb(0, x, 0));
        ramp.setPixel(x, 2, qRgb(0, 0, x));
    }
    // Each colour of the ramps finds a palette colour near it, the nearer the more there are.
    struct Case {
        int colours, worst;
    } cases[] = {{1, 400}, {15, 100}, {255, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.colours);
        const std::vector<QRgb> palette = tovimo::ReducedPalette(ramp, c.colours);
        // The three ramps share black and so hold 3 * 256 - 2 = 766 distinct colours. That is more
        // than any case asks for, so the palette must be filled exactly.
        EXPECT_EQ(palette.size(), size_t(c.colours));
        int worst = 0;
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 256; ++x) {
                const QRgb p = ramp.pixel(x, y);
                int nearest = INT_MAX;
                for (const QRgb q : palette) {
                    nearest = std::min(nearest, std::abs(qRed(p) - qRed(q)) +
                                                    std::abs(qGreen(p) - qGreen(q)) +
                                                    std::abs(qBlue(p) - qBlue(q)));
                }
                // The test keeps the distance of the worst-served colour, not an average. With a
                // single palette colour of (42, 42, 42), for instance, pure red is 213 + 42 + 42 =
                // 297 away, within the 400 allowed.
                worst = std::max(worst, nearest);
            }
        }
        EXPECT_LE(worst, c.worst);
    }
    QImage clear(8, 8, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    // With no opaque pixel there is nothing to choose from, and the result is empty rather than
    // padded.
    EXPECT_TRUE(tovimo::ReducedPalette(clear, 16).empty());
}

} // namespace
