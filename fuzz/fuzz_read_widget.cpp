// ReadWidget on hostile packages. The bytes become a package file that ReadWidget reads; a
// leading byte 1 to 3 instead wraps the rest into a well-formed archive, so that the mutations
// reach the XML and picture decoders past the archive's own checksums.

#include "package_reader.h"
#include "picture.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zip.h>

namespace {

std::string& PackagePath() {
    static std::string path;
    return path;
}

void RemovePackage() {
    std::remove(PackagePath().c_str());
}

// Stored entries, so that the wrapped bytes reach the reader unchanged.
bool WritePackage(const std::vector<std::pair<std::string, std::string_view>>& entries) {
    int error = 0;
    zip_t* za = zip_open(PackagePath().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (za == nullptr) {
        return false;
    }
    for (const auto& [name, data] : entries) {
        zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
        const zip_int64_t index =
            src == nullptr ? -1 : zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_GUESS);
        if (index < 0 ||
            zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
            if (src != nullptr && index < 0) {
                zip_source_free(src);
            }
            zip_discard(za);
            return false;
        }
    }
    return zip_close(za) == 0;
}

bool WriteRaw(std::string_view bytes) {
    FILE* f = std::fopen(PackagePath().c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

const std::string& SmallPng() {
    static const std::string png = [] {
        tovimo::Picture image{85, 70, {}};
        for (int i = 0; i < 85 * 70; ++i) {
            image.rgba.insert(image.rgba.end(), {0, 0, 255, 255});
        }
        return tovimo::EncodePng(image);
    }();
    return png;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char name[] = "/tmp/fuzz_read_widget_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) {
        std::abort();
    }
    ::close(fd);
    PackagePath() = name;
    std::atexit(RemovePackage);
    SmallPng();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const char mode = bytes.empty() ? '\0' : bytes[0];
    const std::string_view rest = bytes.empty() ? bytes : bytes.substr(1);
    bool written = false;
    switch (mode) {
    case 1: // the rest is config.xml, beside pictures it may name
        written = WritePackage({{"w/config.xml", rest}, {"w/i.png", SmallPng()}, {"w/i", rest}});
        break;
    case 2: { // the next byte picks the icon's extension, the rest is the icon
        static constexpr std::string_view kExt[] = {"",     ".png", ".jpg", ".jpeg",
                                                    ".gif", ".bmp", ".ico", ".PNG"};
        const std::string_view ext =
            rest.empty() ? kExt[0] : kExt[static_cast<unsigned char>(rest[0]) % std::size(kExt)];
        const std::string icon = "i" + std::string(ext);
        const std::string config = "<widget><ThumbIcon>" + icon + "</ThumbIcon></widget>";
        written =
            WritePackage({{"config.xml", config}, {icon, rest.empty() ? rest : rest.substr(1)}});
        break;
    }
    case 3: // the rest is a candidate icon of an encrypted package
        written = WritePackage({{"config.xml.spm", ""}, {"a.png", rest}, {"b.png", SmallPng()}});
        break;
    default:
        written = WriteRaw(bytes);
        break;
    }
    if (written) {
        tovimo::WidgetInfo info;
        tovimo::ReadWidget(PackagePath(), "fuzz\\pk.zip", info);
    }
    return 0;
}
