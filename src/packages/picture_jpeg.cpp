// JPEG through libjpeg(-turbo).

#include "picture.h"

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

namespace tovimo {

namespace {

struct ErrorJump {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void Fail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}

// Warnings (a truncated stream among them, whose rest libjpeg fills with gray) do not fail the
// picture, and nothing is printed.
void Quiet(j_common_ptr, int) {}
void Silent(j_common_ptr) {}

struct ScanLimit {
    jpeg_progress_mgr mgr;
    int maxScans;
};

// A progressive stream can announce scan after scan, each a pass over the whole picture.
void CountScans(j_common_ptr cinfo) {
    auto* limit = reinterpret_cast<ScanLimit*>(cinfo->progress);
    if (cinfo->is_decompressor &&
        reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > limit->maxScans) {
        Fail(cinfo);
    }
}

struct Guard {
    jpeg_decompress_struct cinfo{};
    bool created = false;
    ~Guard() {
        if (created) {
            jpeg_destroy_decompress(&cinfo);
        }
    }
};

// Everything that changes after the setjmp lives in the caller's frame.
bool ReadJpeg(Guard& g, ErrorJump& err, ScanLimit& scans, std::string_view bytes, Picture& out,
              const DecodeLimits& limits) {
    if (setjmp(err.jump)) {
        return false;
    }
    jpeg_create_decompress(&g.cinfo);
    g.created = true;
    g.cinfo.progress = &scans.mgr;
    g.cinfo.mem->max_memory_to_use = 256L << 20;
    jpeg_mem_src(&g.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&g.cinfo, TRUE) != JPEG_HEADER_OK) {
        return false;
    }
    const JDIMENSION w = g.cinfo.image_width;
    const JDIMENSION h = g.cinfo.image_height;
    if (w == 0 || h == 0 || w > JDIMENSION(limits.maxSide) || h > JDIMENSION(limits.maxSide) ||
        std::int64_t{w} * h > limits.maxPixels) {
        return false;
    }
    // CMYK (and YCCK) comes out as CMYK and is combined below; everything else as RGBA.
    const bool cmyk = g.cinfo.jpeg_color_space == JCS_CMYK || g.cinfo.jpeg_color_space == JCS_YCCK;
    g.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&g.cinfo);
    if (g.cinfo.output_width != w || g.cinfo.output_height != h || g.cinfo.output_components != 4) {
        return false;
    }
    out.rgba.resize(size_t{w} * h * 4);
    while (g.cinfo.output_scanline < h) {
        JSAMPROW row = out.rgba.data() + size_t{g.cinfo.output_scanline} * w * 4;
        if (jpeg_read_scanlines(&g.cinfo, &row, 1) != 1) {
            return false;
        }
        if (cmyk) {
            // Stored inverted, as Adobe writes it: each ink times the black's complement.
            for (JDIMENSION x = 0; x < w; ++x) {
                JSAMPLE* p = row + size_t{x} * 4;
                const unsigned k = p[3];
                p[0] = static_cast<JSAMPLE>(p[0] * k / 255);
                p[1] = static_cast<JSAMPLE>(p[1] * k / 255);
                p[2] = static_cast<JSAMPLE>(p[2] * k / 255);
                p[3] = 0xFF;
            }
        }
    }
    // The rest of the stream (jpeg_finish_decompress) could only fail the read.
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    return true;
}

} // namespace

Picture DecodeJpeg(std::string_view bytes, const DecodeLimits& limits) {
    if (bytes.empty()) {
        return {}; // jpeg_mem_src refuses an empty buffer by failing without a jump set
    }
    Picture out;
    ErrorJump err;
    ScanLimit scans;
    scans.mgr.progress_monitor = CountScans;
    scans.maxScans = limits.maxJpegScans;
    Guard g;
    g.cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = Fail;
    err.mgr.emit_message = Quiet;
    err.mgr.output_message = Silent;
    if (!ReadJpeg(g, err, scans, bytes, out, limits)) {
        return {};
    }
    return out;
}

} // namespace tovimo
