#pragma once
// The application icon, drawn rather than stored: four widget tiles on a blue ground, one of them
// ticked.

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <array>
#include <vector>

namespace tovimo {

inline constexpr std::array<int, 4> kIconSizes = {16, 32, 48, 256};

// The icon at `size` x `size` pixels, 32-bit with alpha.
QImage DrawAppIcon(int size);
// Every size of the icon, for the windows of the program. Needs the application object.
QIcon AppIcon();
// An .ico file holding the images as PNG entries, in the given order.
QByteArray IcoFile(const std::vector<QImage>& images);

} // namespace tovimo
