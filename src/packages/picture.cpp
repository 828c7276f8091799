#include "picture.h"

#include "scratch.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tovimo {

namespace {

// How one side shrinks: every new pixel covers `scale` old ones, partly at both ends. Weights
// are fixed-point, kOne to a whole new pixel, and each new pixel's weights add up to kOne. With
// 8 bits of weight, a colour times its alpha times both weights (255 * 255 * 256 * 256) still
// fits 32 bits, so every sum is a plain 32-bit one the compiler can do several at a time.
constexpr std::uint32_t kOne = 256;

struct Tap {
    int from;
    std::uint32_t weight;
};
struct Span {
    size_t first; // index into the taps
    size_t count;
};

void Spans(int oldSize, int newSize, std::vector<Tap>& taps, std::vector<Span>& spans) {
    const double scale = double(oldSize) / newSize;
    spans.resize(static_cast<size_t>(newSize));
    for (int i = 0; i < newSize; ++i) {
        const double start = i * scale;
        const double end = std::min<double>(oldSize, (i + 1) * scale);
        Span& span = spans[size_t(i)];
        span.first = taps.size();
        std::uint32_t given = 0;
        for (int s = int(start); s < oldSize && s < end; ++s) {
            const double covered = std::min<double>(end, s + 1) - std::max<double>(start, s);
            const auto weight = static_cast<std::uint32_t>(std::lround(covered / scale * kOne));
            if (weight > 0) {
                taps.push_back({s, weight});
                given += weight;
            }
        }
        span.count = taps.size() - span.first;
        if (span.count > 0) { // rounding leftovers go to the largest share
            auto largest =
                std::max_element(taps.begin() + std::ptrdiff_t(span.first), taps.end(),
                                 [](const Tap& x, const Tap& y) { return x.weight < y.weight; });
            largest->weight = largest->weight + kOne - given;
        }
    }
}

} // namespace

std::optional<PictureFormat> DecoderFor(std::string_view ext) {
    if (ext == ".png") {
        return PictureFormat::Png;
    }
    if (ext == ".jpg" || ext == ".jpeg") {
        return PictureFormat::Jpeg;
    }
    if (ext == ".gif") {
        return PictureFormat::Gif;
    }
    if (ext == ".bmp") {
        return PictureFormat::Bmp;
    }
    if (ext == ".ico") {
        return PictureFormat::Ico;
    }
    return std::nullopt;
}

Picture DecodeAs(PictureFormat format, std::string_view bytes, const DecodeLimits& limits) {
    switch (format) {
    case PictureFormat::Png:
        return DecodePng(bytes, limits);
    case PictureFormat::Jpeg:
        return DecodeJpeg(bytes, limits);
    case PictureFormat::Gif:
        return DecodeGif(bytes, limits);
    case PictureFormat::Bmp:
        return DecodeBmp(bytes, limits);
    case PictureFormat::Ico:
        return DecodeIco(bytes, limits);
    }
    return {};
}

Picture ShrinkToFit(Picture picture, int maxWidth, int maxHeight) {
    const int w = picture.width;
    const int h = picture.height;
    if (picture.IsNull() || (w <= maxWidth && h <= maxHeight)) {
        return picture;
    }
    const int nw = std::max(1, std::min(w, maxWidth));
    const int nh = std::max(1, std::min(h, maxHeight));
    // Working space is kept per thread: a scan shrinks one icon after another, and fresh
    // buffers each time cost more in allocation, zeroing and page faults than the shrink itself.
    // Every value is written before it is read.
    thread_local std::vector<Tap> xTaps, yTaps;
    thread_local std::vector<Span> xSpans, ySpans;
    thread_local std::vector<std::uint16_t> premultiplied;
    thread_local std::vector<std::uint32_t> down;
    const TrimAfterUse trimPremultiplied(premultiplied);
    const TrimAfterUse trimDown(down);
    xTaps.clear();
    yTaps.clear();
    Spans(w, nw, xTaps, xSpans);
    Spans(h, nh, yTaps, ySpans);

    // Premultiplied once, so that transparent pixels lend no colour (255 * 255 fits 16 bits).
    const size_t values = size_t(w) * 4;
    premultiplied.resize(values * size_t(h));
    const std::uint8_t* from = picture.rgba.data();
    for (size_t i = 0; i < premultiplied.size(); i += 4) {
        const auto a = static_cast<std::uint16_t>(from[i + 3]);
        premultiplied[i] = static_cast<std::uint16_t>(from[i] * a);
        premultiplied[i + 1] = static_cast<std::uint16_t>(from[i + 1] * a);
        premultiplied[i + 2] = static_cast<std::uint16_t>(from[i + 2] * a);
        premultiplied[i + 3] = a;
    }
    // Down first, whole rows at a time (the compiler does several lanes at once), then across the
    // few rows that are left. The sums are exact integers, so the order changes no result.
    Picture small;
    small.width = nw;
    small.height = nh;
    small.rgba.resize(size_t(nw) * size_t(nh) * 4);
    down.resize(values);
    for (int y = 0; y < nh; ++y) {
        const Span& ySpan = ySpans[size_t(y)];
        std::fill(down.begin(), down.end(), 0u);
        for (size_t t = ySpan.first; t < ySpan.first + ySpan.count; ++t) {
            const std::uint16_t* row = premultiplied.data() + size_t(yTaps[t].from) * values;
            const std::uint32_t weight = yTaps[t].weight;
            for (size_t i = 0; i < values; ++i) {
                down[i] += row[i] * weight;
            }
        }
        std::uint8_t* out = small.rgba.data() + size_t(y) * size_t(nw) * 4;
        for (int x = 0; x < nw; ++x, out += 4) {
            const Span& xSpan = xSpans[size_t(x)];
            std::uint32_t sum[4] = {0, 0, 0, 0}; // in registers
            for (size_t t = xSpan.first; t < xSpan.first + xSpan.count; ++t) {
                const std::uint32_t* p = down.data() + size_t(xTaps[t].from) * 4;
                const std::uint32_t weight = xTaps[t].weight;
                for (size_t c = 0; c < 4; ++c) {
                    sum[c] += p[c] * weight;
                }
            }
            // Alpha carries kOne squared (a power of two); each colour sum carries alpha's scale
            // too, so one division per pixel (not one per channel) brings the colours back.
            const std::uint32_t alpha = sum[3];
            const float inverse = alpha > 0 ? 1.0f / static_cast<float>(alpha) : 0.0f;
            for (size_t c = 0; c < 3; ++c) {
                out[c] = static_cast<std::uint8_t>(
                    std::min(255.0f, static_cast<float>(sum[c]) * inverse + 0.5f));
            }
            constexpr int kShift = 2 * std::countr_zero(kOne);
            out[3] = static_cast<std::uint8_t>((alpha + (1u << (kShift - 1))) >> kShift);
        }
    }
    return small;
}

} // namespace tovimo
