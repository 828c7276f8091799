#pragma once
// The application icon, drawn rather than stored: four widget tiles on a blue ground, one of them
// ticked.

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <array>
#include <span>
#include <vector>

namespace tovimo {

inline constexpr std::array<int, 4> kIconSizes = {16, 32, 48, 256};

// One image of an .ico file: its size in pixels (square) and its bits per pixel (4, 8 or 32).
struct IcoImage {
    int size;
    int bitsPerPixel;
};

// The images of the program's .ico: 16, 32 and 48 pixels at 4, 8 and 32 bits, and 256 pixels at
// 32 bits, in the order Windows lists them.
inline constexpr std::array<IcoImage, 10> kIcoImages = {{{16, 4},
                                                         {32, 4},
                                                         {48, 4},
                                                         {16, 8},
                                                         {32, 8},
                                                         {48, 8},
                                                         {16, 32},
                                                         {32, 32},
                                                         {48, 32},
                                                         {256, 32}}};

// The icon at `size` x `size` pixels, 32-bit with alpha.
QImage DrawAppIcon(int size);
// Every size of the icon, for the windows of the program. Needs the application object.
QIcon AppIcon();

// At most `colours` colours that stand for the opaque pixels of `image` (alpha of 128 and more),
// by median cut: exact when the image has no more colours than that.
std::vector<QRgb> ReducedPalette(const QImage& image, int colours);

// An .ico file holding the drawing at each of `images`, in the given order. Images of 256
// pixels are PNG entries; the others are bitmaps with an AND mask, the 4- and 8-bit ones
// palette-reduced from the drawing.
QByteArray IcoFile(std::span<const IcoImage> images);

} // namespace tovimo
