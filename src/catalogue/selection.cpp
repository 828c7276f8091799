#include "selection.h"

#include "catalogue.h"
#include "error.h"

#include "write_file.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace tovimo {

namespace {
QString Folded(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size())).toCaseFolded();
}
} // namespace

void SelectionList::Clear() {
    entries_.clear();
    folded_.clear();
}

void SelectionList::Append(std::string entry) {
    ++folded_[Folded(entry)];
    entries_.push_back(std::move(entry));
}

void SelectionList::Assign(std::vector<std::string> entries) {
    Clear();
    for (auto& e : entries) {
        Append(std::move(e));
    }
}

bool SelectionList::Contains(std::string_view path) const {
    return folded_.contains(Folded(path));
}

std::vector<std::string> ParseSelectionText(std::string_view bytes) {
    std::vector<std::string> lines;
    size_t start = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(bytes.substr(start, i - start));
            i += (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < bytes.size()) {
        lines.emplace_back(bytes.substr(start));
    }
    return lines;
}

std::string FormatSelectionText(const std::vector<std::string>& entries) {
    std::string out;
    for (const auto& e : entries) {
        out += e;
        out += "\r\n";
    }
    return out;
}

void LoadSelectionFile(const std::filesystem::path& file, const std::string& fileText,
                       SelectionList& list) {
    std::error_code ec;
    const auto st = std::filesystem::status(file, ec);
    if (st.type() == std::filesystem::file_type::not_found ||
        st.type() == std::filesystem::file_type::directory) {
        return;
    }
    // Only a regular file is read: a pipe or device of that name would block or never end.
    std::ifstream in;
    if (!ec && st.type() == std::filesystem::file_type::regular) {
        in.open(file, std::ios::binary);
    }
    if (!in.is_open()) {
        throw Error("Unable to open file \"" + fileText + "\"");
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw Error("Unable to open file \"" + fileText + "\"");
    }
    list.Assign(ParseSelectionText(bytes));
}

void SaveSelection(const Catalogue& catalogue, SelectionList& list,
                   std::vector<std::string> carried) {
    list.Clear();
    for (int row = 0; row < catalogue.Count(); ++row) {
        const Catalogue::Row& r = catalogue.At(row);
        if (r.checked) {
            list.Append(r.fileName);
        }
    }
    for (auto& e : carried) {
        list.Append(std::move(e));
    }
}

void WriteSelectionFile(const std::filesystem::path& file, const std::string& fileText,
                        const SelectionList& list) {
    const std::string bytes = FormatSelectionText(list.Entries());
    if (!WriteFileAtomically(file, bytes)) {
        throw Error("Unable to create file \"" + fileText + "\"");
    }
}

} // namespace tovimo
