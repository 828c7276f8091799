#include "picture.h"

#include <algorithm>
#include <cmath>

namespace tovimo {

namespace {

// How one side shrinks: every new pixel covers `scale` old ones, partly at both ends.
struct Tap {
    int from;
    float weight;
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
        spans[size_t(i)].first = taps.size();
        for (int s = int(start); s < oldSize && s < end; ++s) {
            const double covered = std::min<double>(end, s + 1) - std::max<double>(start, s);
            if (covered > 0) {
                taps.push_back({s, static_cast<float>(covered / scale)});
            }
        }
        spans[size_t(i)].count = taps.size() - spans[size_t(i)].first;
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
    std::vector<Tap> xTaps, yTaps;
    std::vector<Span> xSpans, ySpans;
    Spans(w, nw, xTaps, xSpans);
    Spans(h, nh, yTaps, ySpans);

    // Across first, into premultiplied values, so that transparent pixels lend no colour.
    std::vector<float> across(size_t(nw) * size_t(h) * 4, 0.0f);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = picture.rgba.data() + size_t(y) * size_t(w) * 4;
        float* out = across.data() + size_t(y) * size_t(nw) * 4;
        for (int x = 0; x < nw; ++x, out += 4) {
            const Span& span = xSpans[size_t(x)];
            for (size_t t = span.first; t < span.first + span.count; ++t) {
                const std::uint8_t* p = row + size_t(xTaps[t].from) * 4;
                const float a = p[3] * xTaps[t].weight;
                out[0] += p[0] * a;
                out[1] += p[1] * a;
                out[2] += p[2] * a;
                out[3] += a;
            }
        }
    }
    Picture small;
    small.width = nw;
    small.height = nh;
    small.rgba.resize(size_t(nw) * size_t(nh) * 4);
    for (int y = 0; y < nh; ++y) {
        const Span& span = ySpans[size_t(y)];
        for (int x = 0; x < nw; ++x) {
            float sum[4] = {0, 0, 0, 0};
            for (size_t t = span.first; t < span.first + span.count; ++t) {
                const float* p =
                    across.data() + (size_t(yTaps[t].from) * size_t(nw) + size_t(x)) * 4;
                for (int c = 0; c < 4; ++c) {
                    sum[c] += p[c] * yTaps[t].weight;
                }
            }
            std::uint8_t* out = small.rgba.data() + (size_t(y) * size_t(nw) + size_t(x)) * 4;
            const float alpha = sum[3];
            for (int c = 0; c < 3; ++c) {
                const float v = alpha > 0 ? sum[c] / alpha : 0.0f;
                out[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
            out[3] = static_cast<std::uint8_t>(std::clamp(std::lround(alpha), 0L, 255L));
        }
    }
    return small;
}

} // namespace tovimo
