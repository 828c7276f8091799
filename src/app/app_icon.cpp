/*
 * Draws the application icon in code and packs it either as a QIcon or as the bytes of a Windows
 * ICO file. DrawAppIcon paints each size afresh instead of scaling one picture. IcoFile encodes
 * those drawings first, as PNG or as bitmaps, then writes the directory, whose offsets need the
 * encoded lengths, and last the data in the same order. Bitmaps of 4 or 8 bits take their colours
 * from ReducedPalette, a median cut weighted by pixel count. No state is kept between calls.
 */
#include "app_icon.h"

#include <QBuffer>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtEndian>
#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

namespace tovimo {

QImage DrawAppIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const qreal s = size;

    QLinearGradient ground(0, 0, 0, s);
    ground.setColorAt(0, QColor(0x3f, 0xa2, 0xf0));
    ground.setColorAt(1, QColor(0x15, 0x57, 0xb0));
    p.setBrush(ground);
    const qreal inset = s / 32;
    p.drawRoundedRect(QRectF(inset, inset, s - 2 * inset, s - 2 * inset), s * 0.2, s * 0.2);

    // Whole pixels for the tiles keep the small sizes sharp.
    const int margin = static_cast<int>(std::lround(s * 0.19));
    const int gap = std::max(1, static_cast<int>(std::lround(s * 0.08)));
    const int tile = (size - 2 * margin - gap) / 2;
    const int left = (size - (2 * tile + gap)) / 2;
    const qreal radius = tile * 0.2;
    for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 2; ++col) {
            const QRectF r(left + col * (tile + gap), left + row * (tile + gap), tile, tile);
            const bool ticked = row == 1 && col == 1;
            p.setBrush(ticked ? QColor(0xff, 0x9f, 0x1c) : QColor(255, 255, 255, 235));
            p.drawRoundedRect(r, radius, radius);
            // Below 32 the tile has too few pixels for a stroke at least 2 wide, so its colour
            // alone marks it.
            if (ticked && size >= 32) {
                QPainterPath tick;
                tick.moveTo(r.left() + r.width() * 0.22, r.top() + r.height() * 0.52);
                tick.lineTo(r.left() + r.width() * 0.42, r.top() + r.height() * 0.72);
                tick.lineTo(r.left() + r.width() * 0.78, r.top() + r.height() * 0.30);
                p.strokePath(tick, QPen(Qt::white, std::max(2.0, tile * 0.13), Qt::SolidLine,
                                        Qt::RoundCap, Qt::RoundJoin));
            }
        }
    }
    p.end();
    // Straight alpha instead of premultiplied, as the icon entries store plain colour values
    // beside the alpha.
    return image.convertToFormat(QImage::Format_ARGB32);
}

QIcon AppIcon() {
    QIcon icon;
    for (int size : kIconSizes) {
        // QPixmap needs a running QGuiApplication; IcoFile uses only QImage and so does without
        // one.
        icon.addPixmap(QPixmap::fromImage(DrawAppIcon(size)));
    }
    return icon;
}

namespace {

// Fixes the byte order whatever the host's: 40 becomes 28 00 in hex. Values beyond 16 bits lose
// their upper part.
void PutLE16(QByteArray& out, int v) {
    const auto le = qToLittleEndian<quint16>(static_cast<quint16>(v));
    out.append(reinterpret_cast<const char*>(&le), 2);
}

void PutLE32(QByteArray& out, qint64 v) {
    const auto le = qToLittleEndian<quint32>(static_cast<quint32>(v));
    out.append(reinterpret_cast<const char*>(&le), 4);
}

// Pixels below half opacity are left to the screen through the AND mask.
bool Opaque(QRgb pixel) {
    return qAlpha(pixel) >= 128;
}

int Channel(QRgb c, int channel) {
    return channel == 0 ? qRed(c) : channel == 1 ? qGreen(c) : qBlue(c);
}

// Squared distance over red, green and blue, alpha ignored; at most 3 * 255 * 255 = 195075, well
// within an int. On a tie the lowest index wins, so the black padding at the end of a palette is
// never chosen over the black at 0.
int Nearest(const std::vector<QRgb>& palette, QRgb c) {
    int best = 0;
    int bestDistance = INT_MAX;
    for (size_t i = 0; i < palette.size(); ++i) {
        int d = 0;
        for (int ch = 0; ch < 3; ++ch) {
            const int diff = Channel(palette[i], ch) - Channel(c, ch);
            d += diff * diff;
        }
        if (d < bestDistance) {
            best = static_cast<int>(i);
            bestDistance = d;
        }
    }
    return best;
}

QByteArray PngEntry(const QImage& drawing) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    drawing.save(&buffer, "PNG");
    return png;
}

// A bitmap entry: the info header (height counts colour and mask rows together), the palette
// for 4 and 8 bits, the colour rows, then the AND mask rows; rows bottom first, each padded to
// four bytes.
QByteArray BitmapEntry(const QImage& drawing, int bits) {
    // The drawing must be square, and `bits` must be 4, 8 or 32: the packing below treats anything
    // else as 4.
    const int size = drawing.width();
    // Rounds the bits of a row up to whole 32-bit words: 48 pixels at 4 bits are 192 bits, so 24
    // bytes; the mask's 48 bits need two words, 8 bytes.
    const int colourStride = (size * bits + 31) / 32 * 4;
    const int maskStride = (size + 31) / 32 * 4;
    std::vector<QRgb> palette;
    if (bits <= 8) {
        // Masked pixels must be black: the screen is ANDed with the mask, then XORed with them.
        palette.push_back(qRgb(0, 0, 0));
        // One colour fewer than the depth allows, since index 0 is taken by black: 15 for 4 bits,
        // 255 for 8.
        const std::vector<QRgb> reduced = ReducedPalette(drawing, (1 << bits) - 1);
        palette.insert(palette.end(), reduced.begin(), reduced.end());
        // Filled up to 16 or 256 entries, so the table always has the full length for its depth,
        // even when the drawing has fewer colours.
        palette.resize(size_t{1} << bits, qRgb(0, 0, 0));
    }

    QByteArray out;
    // The header begins with its own length: the eleven fields written here add up to 40 bytes.
    PutLE32(out, 40);
    PutLE32(out, size);
    PutLE32(out, 2 * size);
    PutLE16(out, 1); // planes
    PutLE16(out, bits);
    PutLE32(out, 0); // uncompressed
    PutLE32(out, (colourStride + maskStride) * size);
    PutLE32(out, 0); // resolution
    PutLE32(out, 0);
    PutLE32(out, static_cast<qint64>(palette.size()));
    PutLE32(out, 0); // every colour counts
    // Each entry is blue, green, red and a zero byte, the reverse of the order in qRgb's
    // arguments.
    for (const QRgb c : palette) {
        out.append(static_cast<char>(qBlue(c)));
        out.append(static_cast<char>(qGreen(c)));
        out.append(static_cast<char>(qRed(c)));
        out.append('\0');
    }
    for (int y = size - 1; y >= 0; --y) {
        QByteArray row(colourStride, '\0');
        for (int x = 0; x < size; ++x) {
            const QRgb p = drawing.pixel(x, y);
            // Full colour keeps the alpha of each pixel, even of those the mask below also hides.
            if (bits == 32) {
                row[4 * x] = static_cast<char>(qBlue(p));
                row[4 * x + 1] = static_cast<char>(qGreen(p));
                row[4 * x + 2] = static_cast<char>(qRed(p));
                row[4 * x + 3] = static_cast<char>(qAlpha(p));
                continue;
            }
            const int index = Opaque(p) ? Nearest(palette, p) : 0;
            if (bits == 8) {
                row[x] = static_cast<char>(index);
            } else {
                // Two pixels share a byte, the left one in the high half: indexes 3 and 5 give
                // 0x35. The OR keeps the half already written.
                row[x / 2] = static_cast<char>(row[x / 2] | (x % 2 == 0 ? index << 4 : index));
            }
        }
        out.append(row);
    }
    for (int y = size - 1; y >= 0; --y) {
        QByteArray row(maskStride, '\0');
        for (int x = 0; x < size; ++x) {
            if (!Opaque(drawing.pixel(x, y))) {
                // A set bit lets the screen show through. The leftmost pixel is the top bit: x =
                // 10 sets 0x20 in byte 1.
                row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
            }
        }
        out.append(row);
    }
    return out;
}

} // namespace

std::vector<QRgb> ReducedPalette(const QImage& image, int colours) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    std::map<QRgb, quint64> counts; // ordered, so the palette does not depend on hashing
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QRgb p = argb.pixel(x, y);
            if (Opaque(p)) {
                // Alpha is forced to full, so one colour at several opacities is counted as one.
                ++counts[p | 0xff000000u];
            }
        }
    }
    struct Colour {
        QRgb rgb;
        quint64 count;
    };
    std::vector<Colour> all;
    for (const auto& [rgb, count] : counts) {
        all.push_back({rgb, count});
    }
    // A half-open range of `all`. The boxes together cover it without overlap and none is empty,
    // which keeps the division by `weight` at the end valid.
    struct Box {
        size_t begin, end;
    };
    std::vector<Box> boxes;
    if (!all.empty()) {
        boxes.push_back({0, all.size()});
    }
    // Split the box with the widest spread in one channel at its weighted median in that
    // channel, until there are enough boxes or every box holds one colour.
    while (static_cast<int>(boxes.size()) < colours) {
        // One past the last box stands for "none found". A spread must exceed 0 to replace it, so
        // a chosen box holds at least two colours and can be split.
        size_t widest = boxes.size();
        int widestRange = 0;
        int widestChannel = 0;
        for (size_t i = 0; i < boxes.size(); ++i) {
            for (int ch = 0; ch < 3; ++ch) {
                int lo = 255;
                int hi = 0;
                for (size_t k = boxes[i].begin; k < boxes[i].end; ++k) {
                    lo = std::min(lo, Channel(all[k].rgb, ch));
                    hi = std::max(hi, Channel(all[k].rgb, ch));
                }
                if (hi - lo > widestRange) {
                    widest = i;
                    widestRange = hi - lo;
                    widestChannel = ch;
                }
            }
        }
        if (widest == boxes.size()) {
            break;
        }
        // A copy, because its place in `boxes` is overwritten below and push_back may move the
        // vector.
        const Box box = boxes[widest];
        const auto first = all.begin() + static_cast<std::ptrdiff_t>(box.begin);
        const auto last = all.begin() + static_cast<std::ptrdiff_t>(box.end);
        std::sort(first, last, [&](const Colour& a, const Colour& b) {
            return Channel(a.rgb, widestChannel) < Channel(b.rgb, widestChannel);
        });
        quint64 total = 0;
        for (auto it = first; it != last; ++it) {
            total += it->count;
        }
        quint64 below = 0;
        size_t cut = box.begin + 1;
        // Stops once half the pixels lie below the cut: counts 5, 1, 1, 1 cut after the first
        // colour. The loop ends before the last colour, so with 1, 1, 1, 5 that one is left alone
        // and neither part is empty.
        for (size_t k = box.begin; k + 1 < box.end; ++k) {
            below += all[k].count;
            cut = k + 1;
            if (2 * below >= total) {
                break;
            }
        }
        boxes[widest] = {box.begin, cut};
        boxes.push_back({cut, box.end});
    }
    std::vector<QRgb> palette;
    for (const Box& box : boxes) {
        quint64 sum[3] = {0, 0, 0};
        quint64 weight = 0;
        for (size_t k = box.begin; k < box.end; ++k) {
            for (int ch = 0; ch < 3; ++ch) {
                sum[ch] += static_cast<quint64>(Channel(all[k].rgb, ch)) * all[k].count;
            }
            weight += all[k].count;
        }
        // Adding half the weight rounds to the nearest value: one pixel of 10 and one of 13 give
        // (23 + 1) / 2 = 12.
        auto mean = [&](int ch) { return static_cast<int>((sum[ch] + weight / 2) / weight); };
        palette.push_back(qRgb(mean(0), mean(1), mean(2)));
    }
    return palette;
}

QByteArray IcoFile(std::span<const IcoImage> images) {
    std::vector<QByteArray> entries;
    for (const IcoImage& image : images) {
        const QImage drawing = DrawAppIcon(image.size);
        // Large images are PNG, as Windows expects them; small ones stay bitmaps, which every
        // version of Windows and every resource tool reads.
        entries.push_back(image.size >= 256 ? PngEntry(drawing)
                                            : BitmapEntry(drawing, image.bitsPerPixel));
    }
    QByteArray out;
    PutLE16(out, 0); // reserved
    PutLE16(out, 1); // icon
    PutLE16(out, static_cast<int>(images.size()));
    // The data starts after a 6-byte header and 16 bytes per image, so at 38 for two images.
    qint64 offset = 6 + 16 * static_cast<qint64>(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        const IcoImage& image = images[i];
        // Width, then height, one byte each. Sizes should lie between 1 and 256, since a larger
        // one would also be listed as 256.
        out.append(static_cast<char>(image.size >= 256 ? 0 : image.size)); // 0 means 256
        out.append(static_cast<char>(image.size >= 256 ? 0 : image.size));
        out.append(static_cast<char>(image.bitsPerPixel == 4 ? 16 : 0)); // 0: 256 or none
        out.append('\0');
        PutLE16(out, 1); // planes
        PutLE16(out, image.bitsPerPixel);
        PutLE32(out, entries[i].size());
        PutLE32(out, offset);
        offset += entries[i].size();
    }
    // Must follow the order of the directory, as the offsets were summed in it.
    for (const QByteArray& entry : entries) {
        out.append(entry);
    }
    return out;
}

} // namespace tovimo
