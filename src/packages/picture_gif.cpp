// GIF through giflib: the first image of the file, on its logical screen.

#include "picture.h"

#include <algorithm>
#include <cstring>
#include <gif_lib.h>
#include <memory>

namespace tovimo {

namespace {

struct Source {
    const unsigned char* data;
    size_t left;
};

int ReadFromMemory(GifFileType* gif, GifByteType* out, int wanted) {
    auto* src = static_cast<Source*>(gif->UserData);
    const size_t n = std::min(src->left, static_cast<size_t>(std::max(wanted, 0)));
    std::memcpy(out, src->data, n);
    src->data += n;
    src->left -= n;
    return static_cast<int>(n);
}

struct GifClose {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

bool Fits(std::int64_t w, std::int64_t h, const DecodeLimits& limits) {
    return w > 0 && h > 0 && w <= limits.maxSide && h <= limits.maxSide &&
           w * h <= limits.maxPixels;
}

// Paints the image whose descriptor was just read onto `out`, which covers the screen.
bool PaintImage(GifFileType* gif, int transparent, Picture& out, const DecodeLimits& limits) {
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
    if (map == nullptr || !Fits(d.Width, d.Height, limits)) {
        return false;
    }
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    // Interlaced images come in four passes: every 8th row from 0, from 4, every 4th from 2,
    // every 2nd from 1.
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = d.Interlace ? kStart[pass] : 0;
        const int step = d.Interlace ? kStep[pass] : 1;
        for (int row = start; row < d.Height; row += step) {
            if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) {
                return false;
            }
            const std::int64_t y = std::int64_t{d.Top} + row;
            if (y < 0 || y >= out.height) {
                continue;
            }
            for (int col = 0; col < d.Width; ++col) {
                const std::int64_t x = std::int64_t{d.Left} + col;
                const int index = line[static_cast<size_t>(col)];
                if (x < 0 || x >= out.width || index == transparent) {
                    continue;
                }
                std::uint8_t* p = out.rgba.data() + (static_cast<size_t>(y) * out.width + x) * 4;
                if (index < map->ColorCount) {
                    const GifColorType& c = map->Colors[index];
                    p[0] = c.Red;
                    p[1] = c.Green;
                    p[2] = c.Blue;
                } else {
                    p[0] = p[1] = p[2] = 0; // an index past the palette: black
                }
                p[3] = 0xFF;
            }
        }
    }
    return true;
}

} // namespace

Picture DecodeGif(std::string_view bytes, const DecodeLimits& limits) {
    Source src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    int error = 0;
    std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&src, ReadFromMemory, &error));
    if (!gif || !Fits(gif->SWidth, gif->SHeight, limits)) {
        return {};
    }
    Picture out;
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    int transparent = -1;
    // Only the first image counts; whatever follows it is never read.
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
            return {};
        }
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
                return {};
            }
            // What the first image leaves uncovered shows the background colour, or nothing
            // when the image has a transparent colour.
            out.rgba.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
            const ColorMapObject* global = gif->SColorMap;
            if (transparent < 0 && global != nullptr && gif->SBackGroundColor >= 0 &&
                gif->SBackGroundColor < global->ColorCount) {
                const GifColorType& c = global->Colors[gif->SBackGroundColor];
                for (size_t i = 0; i < out.rgba.size(); i += 4) {
                    out.rgba[i] = c.Red;
                    out.rgba[i + 1] = c.Green;
                    out.rgba[i + 2] = c.Blue;
                    out.rgba[i + 3] = 0xFF;
                }
            }
            if (!PaintImage(gif.get(), transparent, out, limits)) {
                return {};
            }
            return out;
        }
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
                return {};
            }
            // A graphic control block: flags, delay (2 bytes), transparent index.
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
                transparent = (block[1] & 0x01) != 0 ? block[4] : -1;
            }
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
                    return {};
                }
            }
        } else if (type == TERMINATE_RECORD_TYPE) {
            return {}; // a file without an image
        }
    }
}

} // namespace tovimo
