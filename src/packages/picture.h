#pragma once
// Icons as plain pixels: what the package reader decodes and the catalogue keeps. Nothing here
// knows a picture class of a toolkit, so the server build carries no display library.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovimo {

// RGBA, 8 bits per channel, straight (not premultiplied) alpha, rows top to bottom with no
// padding: pixel (x, y) starts at rgba[(y * width + x) * 4].
struct PictureSize {
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize&) const = default;
};

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    // Set when the reader hands an icon over: its size in the package before it was shrunk
    // (pages show icons in that shape), and a number no other icon of this run has.
    PictureSize shape;
    uint64_t serial = 0;

    bool IsNull() const { return width <= 0 || height <= 0; }
};

// Icons are shared read-only between the catalogue, its copies and the faces.
using SharedPicture = std::shared_ptr<const Picture>;

// What decoding one picture may cost. A hostile header may claim any size; nothing is allocated
// for more pixels than this, and every decoder stops at the end of its data.
struct DecodeLimits {
    std::int64_t maxPixels = std::int64_t{4096} * 4096; // 64 MB of RGBA at most
    int maxSide = 32767;
    // Progressive JPEGs may repeat scans without end; real ones have a dozen or so.
    int maxJpegScans = 256;
};

// The image formats the reader knows; the extension picks one (see DecoderFor).
enum class PictureFormat { Png, Jpeg, Gif, Bmp, Ico };

// The decoder an extension names (lower case, dot included: ".png", ".jpg", ".jpeg", ".gif",
// ".bmp", ".ico"); none for any other.
std::optional<PictureFormat> DecoderFor(std::string_view ext);

// Decodes `bytes` with the decoder of `format` only. A null picture when the data is rejected
// or exceeds `limits`.
Picture DecodeAs(PictureFormat format, std::string_view bytes, const DecodeLimits& limits = {});

// The size a PNG's header announces, without decoding; none when the header is no PNG header.
std::optional<PictureSize> PngHeaderSize(std::string_view bytes);

Picture DecodePng(std::string_view bytes, const DecodeLimits& limits = {});
// DecodePng's two ways: the quick one for the common icon (8-bit RGB or RGBA, not interlaced,
// no tRNS, no flaw at all), which leaves every other picture to libpng (none), and libpng's.
// Both give the same pixels wherever the quick one answers.
std::optional<Picture> DecodePlainPng(std::string_view bytes, const DecodeLimits& limits = {});
Picture DecodePngThroughLibpng(std::string_view bytes, const DecodeLimits& limits = {});
Picture DecodeJpeg(std::string_view bytes, const DecodeLimits& limits = {});
Picture DecodeGif(std::string_view bytes, const DecodeLimits& limits = {});
Picture DecodeBmp(std::string_view bytes, const DecodeLimits& limits = {});
Picture DecodeIco(std::string_view bytes, const DecodeLimits& limits = {}); // the first image

// Shrinks each side on its own to at most maxWidth x maxHeight, averaging the area every new
// pixel covers (with alpha weighting colour); a picture that fits is returned as it is.
Picture ShrinkToFit(Picture picture, int maxWidth, int maxHeight);

// A PNG file of `picture` (8-bit RGBA); empty when libpng fails, which only lack of memory makes
// it do.
std::string EncodePng(const Picture& picture);

} // namespace tovimo
