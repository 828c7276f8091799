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

bool IsSafeByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

void AppendSafe(std::string& out, std::string_view text) {
    for (const char c : text) {
        out.push_back(IsSafeByte(static_cast<unsigned char>(c)) ? c : '_');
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
                            const std::filesystem::path& widgetsDir, std::string_view host) {
    const bool ipv6 = host.find(':') != std::string_view::npos;

    std::string out;
    out.reserve(kHead.size() + kTail.size() + rows.size() * (200 + host.size()));
    out.append(kHead);
    SizeLookup sizes(widgetsDir);
    for (const auto& row : rows) {
        const std::string name = FileNameOnly(row.fileName);
        const std::string id = SafeName(name);
        out.append("\t<widget id=\"");
        out.append(id);
        out.append("\">\n\t\t<title>");
        if (row.title) {
            AppendSafe(out, *row.title);
        } else {
            out.append(id);
        }
        out.append("</title>\n\t\t<compression size=\"");
        AppendNumber(out, sizes.SizeOf(row.nativePath));
        out.append("\" type=\"zip\"/>\n\t\t<description></description>\n\t\t<download>http://");
        if (ipv6) {
            out.push_back('[');
        }
        out.append(host);
        if (ipv6) {
            out.push_back(']');
        }
        out.append("/widgets/");
        AppendNumber(out, row.row);
        out.push_back('/');
        out.append(id);
        out.append(".zip</download>\n\t</widget>\n");
    }
    out.append(kTail);
    return out;
}

std::string BuildWidgetList(const Catalogue& catalogue, const std::filesystem::path& widgetsDir,
                            std::string_view host) {
    return BuildWidgetList(catalogue.CheckedRows(), widgetsDir, host);
}

} // namespace tovimo
