#include "widget_list.h"

#include "file_handle.h"
#include "read_widget.h"

#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>

namespace tovimo {

namespace {

constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                   "<rsp stat=\"ok\">\n"
                                   "<list>\n";
constexpr std::string_view kTail = "</list>\n</rsp>\n";
// The fixed text of an entry, between its variable pieces.
constexpr std::string_view kWidget = "\t<widget id=\"";
constexpr std::string_view kTitle = "\">\n\t\t<title>";
constexpr std::string_view kSize = "</title>\n\t\t<compression size=\"";
constexpr std::string_view kDownload =
    "\" type=\"zip\"/>\n\t\t<description></description>\n\t\t<download>http://";
constexpr std::string_view kRow = "/widgets/";
constexpr std::string_view kEnd = ".zip</download>\n\t</widget>\n";
constexpr size_t kEntryText = kWidget.size() + kTitle.size() + kSize.size() + kDownload.size() +
                              kRow.size() + 1 + kEnd.size();

bool IsSafeByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

void AppendSafe(std::string& out, std::string_view text) {
    const size_t at = out.size();
    out.resize(at + text.size());
    char* to = out.data() + at;
    for (const char c : text) {
        *to++ = IsSafeByte(static_cast<unsigned char>(c)) ? c : '_';
    }
}

template <class Int> void AppendNumber(std::string& out, Int value) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, r.ptr);
}

// The widgets folder for one build's size lookups: each lookup then walks only the package's own
// path below it. Opened afresh for every build, never kept, so a folder replaced while the
// program runs is the one measured next time.
class SizeLookup {
public:
    explicit SizeLookup(const std::filesystem::path& dir) : dir_(dir) {}

    // Size of the regular file `dir` / `rel` (links followed), -1 for anything else.
    int64_t SizeOf(const std::filesystem::path& rel) {
        struct stat st {};
        if (!opened_) {
            folder_ = FileHandle(::open(dir_.c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC));
            opened_ = true;
        }
        int r = -1;
        if (folder_) {
            // A leading '/' would leave the folder; joined to it, it is just one more separator.
            const char* below = rel.c_str();
            while (*below == '/') {
                ++below;
            }
            r = ::fstatat(folder_.Get(), below, &st, 0);
        } else {
            // The folder did not open (out of descriptors, or gone): whatever the full path finds.
            JoinPackagePath(scratch_, dir_, rel);
            r = ::stat(scratch_.c_str(), &st);
        }
        if (r != 0 || !S_ISREG(st.st_mode)) {
            return -1;
        }
        return static_cast<int64_t>(st.st_size);
    }

private:
    const std::filesystem::path& dir_;
    FileHandle folder_;
    bool opened_ = false; // at the first lookup: an empty list opens nothing
    std::string scratch_;
};

} // namespace

void JoinPackagePath(std::string& out, const std::filesystem::path& dir,
                     const std::filesystem::path& rel) {
    out.assign(dir.native());
    if (!out.empty() && out.back() != '/') {
        out.push_back('/');
    }
    out.append(rel.native());
}

std::string SafeName(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendSafe(out, text);
    return out;
}

std::string BuildWidgetList(const std::vector<Catalogue::ListedRow>& rows,
                            const std::filesystem::path& widgetsDir, std::string_view host,
                            uint16_t port) {
    std::string out;
    BuildWidgetList(rows, widgetsDir, host, out, port);
    return out;
}

void BuildWidgetList(const std::vector<Catalogue::ListedRow>& rows,
                     const std::filesystem::path& widgetsDir, std::string_view host,
                     std::string& out, uint16_t port) {
    const bool ipv6 = host.find(':') != std::string_view::npos;
    const std::string portText = port == 80 ? std::string() : ":" + std::to_string(port);

    // Enough for the whole document at once: an id is never longer than its file name, a size
    // takes at most 20 characters and a row number 11.
    size_t bound = kHead.size() + kTail.size();
    for (const auto& row : rows) {
        bound += kEntryText + 20 + 11 + host.size() + 2 + portText.size() +
                 2 * row.fileName.size() + (row.title ? row.title->size() : row.fileName.size());
    }
    out.clear();
    out.reserve(bound);
    out.append(kHead);
    SizeLookup sizes(widgetsDir);
    std::string id;
    for (const auto& row : rows) {
        id.clear();
        AppendSafe(id, FileNameOnly(row.fileName));
        out.append(kWidget).append(id).append(kTitle);
        if (row.title) {
            AppendSafe(out, *row.title);
        } else {
            out.append(id);
        }
        out.append(kSize);
        AppendNumber(out, sizes.SizeOf(row.nativePath));
        out.append(kDownload);
        if (ipv6) {
            out.push_back('[');
        }
        out.append(host);
        if (ipv6) {
            out.push_back(']');
        }
        out.append(portText);
        out.append(kRow);
        AppendNumber(out, row.row);
        out.push_back('/');
        out.append(id).append(kEnd);
    }
    out.append(kTail);
}

std::string BuildWidgetList(const Catalogue& catalogue, const std::filesystem::path& widgetsDir,
                            std::string_view host) {
    return BuildWidgetList(catalogue.CheckedRows(), widgetsDir, host);
}

} // namespace tovimo
