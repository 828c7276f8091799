// The lower bound of a scan: open each package with libzip and inflate its config and icon
// bytes, nothing more (no XML, no image decoding, no catalogue, no UI). One thread.
//
//   zip_floor WIDGETS_DIR
//
// Prints "RESULT packages=N seconds=S bytes=B".

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

// Folds only ASCII A to Z, so "Icon.PNG" ends with ".png" ('P' is 80, plus 32 is 112, 'p'); other
// bytes must match exactly.
bool EndsWithNoCase(std::string_view s, std::string_view tail) {
    // Without this check, a name shorter than the tail would put the start of the comparison
    // before the beginning of s.
    if (s.size() < tail.size()) {
        return false;
    }
    return std::equal(tail.begin(), tail.end(), s.end() - static_cast<long>(tail.size()),
                      [](char a, char b) {
                          auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
                          return low(a) == low(b);
                      });
}

// The config entry (never an encrypted one: that is not read) and every PNG entry.
bool Wanted(std::string_view name) {
    // Only the part after the last separator counts: "w/config.xml" gives "config.xml". That name
    // must match in case, while the PNG extension need not.
    const size_t cut = name.find_last_of("/\\:");
    const std::string_view file = cut == std::string_view::npos ? name : name.substr(cut + 1);
    return file == "config.xml" || EndsWithNoCase(file, ".png");
}

// Returns the inflated byte count, or 0 for a file libzip cannot open. The buffer must not be
// empty, or each read would return 0 and nothing would be inflated.
uint64_t InflateWanted(const std::filesystem::path& file, std::vector<char>& buffer) {
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) {
        return 0;
    }
    uint64_t bytes = 0;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        // Raw names skip libzip's character set conversion; the names sought are plain ASCII.
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name == nullptr || !Wanted(name)) {
            continue;
        }
        zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (entry == nullptr) {
            continue;
        }
        zip_int64_t n = 0;
        // A read returns 0 at the end of the entry and -1 on an error. Both end the loop, and
        // bytes already read stay counted.
        while ((n = zip_fread(entry, buffer.data(), buffer.size())) > 0) {
            bytes += static_cast<uint64_t>(n);
        }
        zip_fclose(entry);
    }
    zip_discard(archive);
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zip_floor WIDGETS_DIR\n");
        return 2;
    }
    // The clock starts before the folder walk, so the listing is part of the reported seconds.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             argv[1], std::filesystem::directory_options::follow_directory_symlink, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && EndsWithNoCase(it->path().filename().native(), ".zip")) {
            files.push_back(it->path());
        }
    }
    // One 64 KiB buffer serves all packages, which saves an allocation for each.
    std::vector<char> buffer(1 << 16);
    uint64_t bytes = 0;
    for (const auto& f : files) {
        bytes += InflateWanted(f, buffer);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The package count is of paths found, including those that could not be opened.
    std::printf("RESULT packages=%zu seconds=%.4f bytes=%llu\n", files.size(), seconds,
                static_cast<unsigned long long>(bytes));
    return 0;
}
