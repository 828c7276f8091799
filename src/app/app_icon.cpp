#include "app_icon.h"

#include <QBuffer>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtEndian>
#include <algorithm>
#include <cmath>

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
    return image.convertToFormat(QImage::Format_ARGB32);
}

QIcon AppIcon() {
    QIcon icon;
    for (int size : kIconSizes) {
        icon.addPixmap(QPixmap::fromImage(DrawAppIcon(size)));
    }
    return icon;
}

namespace {
void PutLE16(QByteArray& out, int v) {
    const auto le = qToLittleEndian<quint16>(static_cast<quint16>(v));
    out.append(reinterpret_cast<const char*>(&le), 2);
}
void PutLE32(QByteArray& out, qint64 v) {
    const auto le = qToLittleEndian<quint32>(static_cast<quint32>(v));
    out.append(reinterpret_cast<const char*>(&le), 4);
}
} // namespace

QByteArray IcoFile(const std::vector<QImage>& images) {
    std::vector<QByteArray> pngs;
    for (const QImage& image : images) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        pngs.push_back(png);
    }
    QByteArray out;
    PutLE16(out, 0); // reserved
    PutLE16(out, 1); // icon
    PutLE16(out, static_cast<int>(images.size()));
    qint64 offset = 6 + 16 * static_cast<qint64>(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        const QImage& image = images[i];
        out.append(static_cast<char>(image.width() >= 256 ? 0 : image.width())); // 0 means 256
        out.append(static_cast<char>(image.height() >= 256 ? 0 : image.height()));
        out.append('\0'); // no palette
        out.append('\0');
        PutLE16(out, 1);  // planes
        PutLE16(out, 32); // bits per pixel
        PutLE32(out, pngs[i].size());
        PutLE32(out, offset);
        offset += pngs[i].size();
    }
    for (const QByteArray& png : pngs) {
        out.append(png);
    }
    return out;
}

} // namespace tovimo
