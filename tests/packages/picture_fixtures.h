#pragma once
// Pictures of every kind the icon decoders meet, encoded at test time with the libraries
// themselves (and a small BMP writer): no picture file is kept in the tree.

#include <cstdint>
#include <string>

namespace fixtures {

// The pattern every fixture draws: sample `c` of pixel (x, y) for samples in 0..range-1. A
// 16-bit PNG stores it times 257, modulo 65536.
unsigned PatternSample(int x, int y, int c, unsigned range);

// libpng's colour types and depths; `trns` adds a tRNS chunk (a palette's alphas, or one
// transparent gray or colour, which the picture uses).
struct PngKind {
    int colourType; // PNG_COLOR_TYPE_*
    int bitDepth;
    bool trns = false;
    bool interlace = false;
    int filters = 0; // PNG_FILTER_* flags the writer may choose from; 0 for libpng's own choice
};
std::string PatternPng(int w, int h, PngKind kind);

enum class JpegKind { Gray, Rgb444, Rgb420, Progressive, Cmyk };
std::string PatternJpeg(int w, int h, JpegKind kind);

struct GifKind {
    int colourBits = 8; // 1 to 8: a palette of 2^colourBits colours
    bool transparent = false;
    bool interlace = false;
    bool localPalette = false; // the image's own palette instead of the global one
    bool partFrame = false;    // the image covers only the middle of the screen
    bool twoImages = false;    // a second image follows; only the first counts
};
std::string PatternGif(int w, int h, GifKind kind);

struct BmpKind {
    int bits = 24; // 1, 4, 8, 16, 24 or 32
    enum Compression { Rgb = 0, Rle8 = 1, Rle4 = 2, BitFields = 3 } compression = Rgb;
    int headerSize = 40; // 12 (OS/2), 40, 108 or 124
    bool topDown = false;
    // With BitFields: 16 bits as 5-6-5, 32 bits as 8-8-8-8 with alpha (headers of 108 or more).
};
std::string PatternBmp(int w, int h, BmpKind kind);

// An icon file of one image: the bitmap PatternBmp draws (uncompressed, `bits` deep) with a mask
// that clears every third pixel, or, with `png`, an RGBA PNG.
std::string PatternIco(int w, int h, int bits, bool png = false);

} // namespace fixtures
