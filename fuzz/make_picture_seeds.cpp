// Writes the seed corpus of one fuzz_picture_<format> target into the folder given as the only
// argument; the folder's name says the format. Every kind of picture the decoder knows.

#include "picture_fixtures.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <png.h>
#include <string>
#include <vector>

using namespace fixtures;

// Picks a format from the end of the folder's name, builds that format's pictures in memory and
// writes them as seed0, seed1 and so on. The format is settled before the folder is created, so an
// unknown name returns 2 and leaves the disk as it was. An exception while writing returns 1.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    // Only the last part of the path counts: corpus/fuzz_picture_png gives fuzz_picture_png, while
    // a trailing slash gives an empty name, which matches no format.
    const std::string format = out.filename().string();
    std::vector<std::string> seeds;
    // Sizes that are no multiple of 8 leave rows and blocks partly filled: 13 pixels at 1 bit take
    // 2 bytes with 3 bits spare, and a 24-bit BMP row of 39 bytes is padded to 40.
    const int w = 13, h = 7;
    if (format.ends_with("png")) {
        // The vector type is spelled out because nested braces alone give the loop no type to
        // deduce; the JPEG list of plain enumerators needs none.
        for (const PngKind kind : std::vector<PngKind>{{PNG_COLOR_TYPE_GRAY, 1},
                                                       {PNG_COLOR_TYPE_GRAY, 16, true},
                                                       {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
                                                       {PNG_COLOR_TYPE_RGB, 8, true},
                                                       {PNG_COLOR_TYPE_RGBA, 16},
                                                       {PNG_COLOR_TYPE_PALETTE, 4, true},
                                                       {PNG_COLOR_TYPE_RGBA, 8, false, true}}) {
            seeds.push_back(PatternPng(w, h, kind));
        }
    } else if (format.ends_with("jpeg")) {
        for (const JpegKind kind : {JpegKind::Gray, JpegKind::Rgb444, JpegKind::Rgb420,
                                    JpegKind::Progressive, JpegKind::Cmyk}) {
            seeds.push_back(PatternJpeg(w, h, kind));
        }
    } else if (format.ends_with("gif")) {
        for (const GifKind kind : std::vector<GifKind>{{8},
                                                       {1, true},
                                                       {4, false, true},
                                                       {6, false, false, true, true},
                                                       {8, true, false, false, false, true}}) {
            seeds.push_back(PatternGif(w, h, kind));
        }
    } else if (format.ends_with("bmp")) {
        for (const BmpKind kind : std::vector<BmpKind>{{1},
                                                       {4, BmpKind::Rle4},
                                                       {8, BmpKind::Rle8},
                                                       {16, BmpKind::BitFields},
                                                       {24, BmpKind::Rgb, 12},
                                                       {32, BmpKind::BitFields, 124, true}}) {
            seeds.push_back(PatternBmp(w, h, kind));
        }
    } else if (format.ends_with("ico")) {
        for (const int bits : {1, 4, 8, 24, 32}) {
            seeds.push_back(PatternIco(w, h, bits));
        }
        seeds.push_back(PatternIco(w, h, 32, true));
    } else {
        std::fprintf(stderr, "%s: no format in the folder name %s\n", argv[0], format.c_str());
        return 2;
    }
    try {
        std::filesystem::create_directories(out);
        for (size_t i = 0; i < seeds.size(); ++i) {
            // The stream is a temporary that closes at the end of the statement, so one file is
            // open at a time.
            std::ofstream(out / ("seed" + std::to_string(i)), std::ios::binary) << seeds[i];
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
