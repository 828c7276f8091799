/*
 * Writes ZIP archives with libzip, edits the headers of finished archives, and makes small
 * pictures in memory as byte strings. The patch functions share one path: ForEachHeader reads the
 * whole file, hands the matching headers to a lambda and writes the file back, so they need an
 * archive that WriteZip has already closed. Qt encodes the plain pictures; the GIF and two special
 * PNGs are put together from the byte-writing helpers.
 */
#include "fixtures.h"

#include <QBuffer>
#include <QByteArray>
#include <fstream>
#include <stdexcept>
#include <zip.h>
#include <zlib.h>

namespace fixtures {

void WriteZip(const std::filesystem::path& file, const std::vector<Entry>& entries) {
    int error = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (za == nullptr) {
        throw std::runtime_error("zip_open failed");
    }
    // Throws, so the code after a call to it does not run. A failed zip_close leaves the archive
    // open, which is why that case needs zip_discard too.
    auto fail = [&](const char* what) {
        zip_discard(za);
        throw std::runtime_error(what);
    };
    for (const Entry& e : entries) {
        if (!e.name.empty() && e.name.back() == '/') {
            if (zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_GUESS) < 0) {
                fail("zip_dir_add failed");
            }
            continue;
        }
        // The archive copies the bytes on close; the source keeps them until then.
        zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        if (src == nullptr) {
            fail("zip_source_buffer failed");
        }
        const zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
        if (index < 0) {
            // The archive takes over the source only when the add succeeds; after a failure it
            // still belongs to this function.
            zip_source_free(src);
            fail("zip_file_add failed");
        }
        const zip_int32_t method = e.method == Method::Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
        if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), method, 0) != 0) {
            fail("zip_set_file_compression failed");
        }
    }
    if (zip_close(za) != 0) {
        fail("zip_close failed");
    }
}

void WriteFile(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("write failed");
    }
}

namespace {

// The casts stop a byte of 0x80 or more from being sign-extended into the high half. The caller
// makes sure that at + 1 lies inside the string.
uint16_t Le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                                 (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Calls `patch(bytes, headerStart, isCentral)` for every header of an entry named `name`.
template <typename Patch>
int ForEachHeader(const std::filesystem::path& file, std::string_view name, Patch patch) {
    std::string b = ReadAll(file);
    int changed = 0;
    // Written as a sum because b.size() - 4 would wrap around for a file shorter than four bytes.
    for (size_t at = 0; at + 4 <= b.size(); ++at) {
        if (b[at] != 'P' || b[at + 1] != 'K') {
            continue;
        }
        const bool local = b[at + 2] == 3 && b[at + 3] == 4;
        const bool central = b[at + 2] == 1 && b[at + 3] == 2;
        const size_t nameAt = local ? 30 : 46;
        if ((!local && !central) || at + nameAt > b.size()) {
            continue;
        }
        // The name length sits at offset 26 of a local header and 28 of a central one, and the
        // name follows the fixed 30 or 46 bytes. For w/icon.png in a local header at 0, len is 10
        // and the name fills bytes 30 to 39.
        const size_t len = Le16(b, at + (local ? 26 : 28));
        if (at + nameAt + len <= b.size() && std::string_view(b).substr(at + nameAt, len) == name) {
            patch(b, at, central);
            ++changed;
        }
    }
    WriteFile(file, b);
    return changed;
}

} // namespace

int SetMethodField(const std::filesystem::path& file, std::string_view name, uint16_t method) {
    return ForEachHeader(file, name, [&](std::string& b, size_t at, bool central) {
        // Only the header field changes, low byte first, so 0x1234 is stored as 34 12; the entry's
        // data stays compressed as it was.
        const size_t field = at + (central ? 10 : 8);
        b[field] = static_cast<char>(method & 0xFF);
        b[field + 1] = static_cast<char>(method >> 8);
    });
}

int DamageCrcField(const std::filesystem::path& file, std::string_view name) {
    return ForEachHeader(file, name, [&](std::string& b, size_t at, bool central) {
        b[at + (central ? 16 : 14)] ^= 0x5A;
    });
}

int SetEncryptedFlag(const std::filesystem::path& file, std::string_view name) {
    return ForEachHeader(file, name, [&](std::string& b, size_t at, bool central) {
        b[at + (central ? 8 : 6)] |= 0x01;
    });
}

int RenameEntry(const std::filesystem::path& file, std::string_view from, std::string_view to) {
    if (from.size() != to.size()) {
        throw std::invalid_argument("names must be equally long");
    }
    // Equal lengths keep the offsets and name lengths stored in the archive valid.
    return ForEachHeader(file, from, [&](std::string& b, size_t at, bool central) {
        b.replace(at + (central ? 46 : 30), to.size(), to);
    });
}

namespace {

std::string Encode(int w, int h, const char* format) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format)) {
        throw std::runtime_error(std::string("cannot encode ") + format);
    }
    return bytes.toStdString();
}

void PutBe32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        s += static_cast<char>((v >> shift) & 0xFF);
    }
}

void PutLe16(std::string& s, int v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

void PngChunk(std::string& png, std::string_view type, std::string_view data) {
    PutBe32(png, static_cast<uint32_t>(data.size()));
    // The CRC covers the type and the data but not the length, hence the joined body.
    std::string body(type);
    body += data;
    png += body;
    PutBe32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                             static_cast<uInt>(body.size()))));
}

} // namespace

std::string Png(int w, int h) {
    return Encode(w, h, "PNG");
}
std::string Jpeg(int w, int h) {
    return Encode(w, h, "JPEG");
}
std::string Bmp(int w, int h) {
    return Encode(w, h, "BMP");
}
std::string Ico(int w, int h) {
    return Encode(w, h, "ICO");
}

std::string Gif(int w, int h) {
    std::string g = "GIF89a";
    PutLe16(g, w);
    PutLe16(g, h);
    g += '\x80'; // a global table of two colours
    g += '\0';
    g += '\0';
    g += std::string("\xC8\x28\x28\x00\x00\x00", 6);
    g += ',';
    PutLe16(g, 0);
    PutLe16(g, 0);
    PutLe16(g, w);
    PutLe16(g, h);
    g += '\0';
    g += '\x02'; // minimum code size: codes are 3 bits wide while the table stays below 8
    // A clear code before every two pixels keeps the code width at 3 bits.
    std::string data;
    // Codes are packed from the lowest bit up. The codes 4, 0, 0 take nine bits: the byte 0x04
    // goes out and one bit waits here.
    uint32_t bits = 0;
    int count = 0;
    auto put = [&](uint32_t code) {
        bits |= code << count;
        count += 3;
        while (count >= 8) {
            data += static_cast<char>(bits & 0xFF);
            bits >>= 8;
            count -= 8;
        }
    };
    const long pixels = static_cast<long>(w) * h;
    for (long i = 0; i < pixels; ++i) {
        // After a clear code the first pixel adds no table entry and the second adds entry 6, so a
        // decoder never reaches the entry that widens the codes.
        if (i % 2 == 0) {
            put(4);
        }
        put(0);
    }
    put(5);
    if (count > 0) {
        data += static_cast<char>(bits & 0xFF);
    }
    // A block's length must fit one byte: 600 bytes become blocks of 255, 255 and 90. The zero
    // length after the loop ends the image data.
    for (size_t at = 0; at < data.size(); at += 255) {
        const std::string block = data.substr(at, 255);
        g += static_cast<char>(block.size());
        g += block;
    }
    g += '\0';
    g += ';';
    return g;
}

std::string PngClaiming(uint32_t w, uint32_t h) {
    std::string png("\x89PNG\r\n\x1A\n", 8);
    std::string ihdr;
    PutBe32(ihdr, w);
    PutBe32(ihdr, h);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5); // 8-bit RGB, not interlaced
    PngChunk(png, "IHDR", ihdr);
    // The stream holds 64 raw bytes whatever the header claims. A picture needs h * (1 + 3 * w) of
    // them: 52 for 4 x 4, but 3001000 for 1000 x 1000.
    const std::string raw(64, '\0');
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size,
             reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    packed.resize(size);
    PngChunk(png, "IDAT", packed);
    PngChunk(png, "IEND", "");
    return png;
}

std::string BlackPng(int w, int h) {
    std::string png("\x89PNG\r\n\x1A\n", 8);
    std::string ihdr;
    PutBe32(ihdr, static_cast<uint32_t>(w));
    PutBe32(ihdr, static_cast<uint32_t>(h));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    PngChunk(png, "IHDR", ihdr);
    z_stream z{};
    if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) {
        throw std::runtime_error("deflateInit failed");
    }
    std::string row(1 + 3 * static_cast<size_t>(w), '\0'); // filter byte, then RGB
    std::string packed;
    char out[64 * 1024];
    // One turn more than there are rows: the last has no input and only finishes the stream. The
    // same zeroed row serves for the whole picture, so memory use grows with the width and the
    // packed size, not with the raw size.
    for (int y = 0; y <= h; ++y) {
        const bool last = y == h;
        z.next_in = reinterpret_cast<Bytef*>(row.data());
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        int rc = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = sizeof out;
            // A completely filled output buffer may mean that more is waiting, so the row is done
            // only when some room is left. The final turn goes on until zlib reports the end of
            // the stream.
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            packed.append(out, sizeof out - z.avail_out);
        } while (last ? rc != Z_STREAM_END : z.avail_out == 0);
    }
    deflateEnd(&z);
    PngChunk(png, "IDAT", packed);
    PngChunk(png, "IEND", "");
    return png;
}

std::string Config(std::string_view children) {
    // The children go in unescaped, so the caller passes finished markup; an empty view gives an
    // empty widget element.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<widget>" + std::string(children) +
           "</widget>\n";
}

} // namespace fixtures
