#include "app_icon.h"

#include <QBuffer>
#include <QImageReader>
#include <QtEndian>
#include <gtest/gtest.h>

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
        const QColor light = icon.pixelColor(size * 5 / 8, size * 3 / 8);
        EXPECT_GT(ticked.red(), ticked.blue()) << size;
        EXPECT_GT(light.blue(), 200) << size;
    }
    const QList<QSize> sizes = tovimo::AppIcon().availableSizes();
    for (int size : tovimo::kIconSizes) {
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
    }
}

TEST(AppIcon, IcoFileListsEveryImageAndEachDecodes) {
    std::vector<QImage> images;
    for (int size : tovimo::kIconSizes) {
        images.push_back(tovimo::DrawAppIcon(size));
    }
    const QByteArray ico = tovimo::IcoFile(images);
    auto u16 = [&](qsizetype at) { return qFromLittleEndian<quint16>(ico.constData() + at); };
    auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(ico.constData() + at); };
    ASSERT_GE(ico.size(), 6 + 16 * 4);
    EXPECT_EQ(u16(0), 0);
    EXPECT_EQ(u16(2), 1);
    ASSERT_EQ(u16(4), 4);
    for (int i = 0; i < 4; ++i) {
        const qsizetype entry = 6 + 16 * i;
        const int size = tovimo::kIconSizes[i];
        EXPECT_EQ(static_cast<unsigned char>(ico[entry]), size == 256 ? 0 : size);
        EXPECT_EQ(u16(entry + 6), 32);
        const quint32 length = u32(entry + 8);
        const quint32 offset = u32(entry + 12);
        ASSERT_LE(qsizetype(offset) + qsizetype(length), ico.size());
        QImage decoded;
        ASSERT_TRUE(decoded.loadFromData(ico.mid(offset, length), "PNG")) << size;
        EXPECT_EQ(decoded.size(), QSize(size, size));
    }
}

} // namespace
