#include "icon_image.h"

namespace tovimo {

namespace {

void Release(void* held) {
    delete static_cast<SharedPicture*>(held);
}

} // namespace

QImage IconImage(const SharedPicture& picture) {
    if (!picture || picture->IsNull()) {
        return {};
    }
    // Straight alpha, bytes in R, G, B, A order: exactly what Format_RGBA8888 means.
    return QImage(picture->rgba.data(), picture->width, picture->height, picture->width * 4,
                  QImage::Format_RGBA8888, Release, new SharedPicture(picture));
}

} // namespace tovimo
