#include "widget_list.h"

#include "read_widget.h"

#include <charconv>
#include <cstdint>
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

// Size of a regular file, -1 for anything else; `scratch` keeps the path buffer between rows.
int64_t PackageSize(const std::filesystem::path& dir, const std::filesystem::path& rel,
                    std::string& scratch) {
    JoinPackagePath(scratch, dir, rel);
    struct stat st {};
    if (::stat(scratch.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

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
    std::string scratch;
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
        AppendNumber(out, PackageSize(widgetsDir, row.nativePath, scratch));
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
