#pragma once
// The catalogue's icons as the painter takes them.

#include "picture.h"

#include <QImage>

namespace tovimo {

// A QImage over the picture's own pixels (no copy); it keeps the picture alive while it lives.
// A null image for a null picture.
QImage IconImage(const SharedPicture& picture);

} // namespace tovimo
