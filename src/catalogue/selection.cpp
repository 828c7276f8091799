#include "selection.h"

#include "catalogue.h"
#include "error.h"

#include "write_file.h"

#include <QChar>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tovimo {

namespace {

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

// The code point of the UTF-8 sequence at `s[i]` and its length; 0 when it is not a valid,
// shortest-form encoding of a scalar value (no surrogates, nothing above U+10FFFF).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    size_t len = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, min = 0x80, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, min = 0x800, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, min = 0x10000, cp = lead & 0x07;
    } else {
        return 0;
    }
    if (s.size() - i < len) {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Equal for two texts exactly when they match. A folded valid text is still valid UTF-8 (folding
// maps scalar values to scalar values) and a byte-folded invalid one stays invalid, so the keys of
// the two kinds never meet.
std::string MatchKey(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            key += AsciiLower(text[i++]);
            continue;
        }
        char32_t cp = 0;
        const size_t len = DecodeUtf8(text, i, cp);
        if (len == 0) {
            key.assign(text);
            for (char& c : key) {
                c = AsciiLower(c);
            }
            return key;
        }
        AppendUtf8(key, QChar::toCaseFolded(cp));
        i += len;
    }
    return key;
}

} // namespace

void SelectionList::Clear() {
    entries_.clear();
    keys_.clear();
}

void SelectionList::Append(std::string entry) {
    keys_.insert(MatchKey(entry));
    entries_.push_back(std::move(entry));
}

void SelectionList::Assign(std::vector<std::string> entries) {
    Clear();
    for (auto& e : entries) {
        Append(std::move(e));
    }
}

bool SelectionList::Contains(std::string_view path) const {
    return keys_.contains(MatchKey(path));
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
    const std::string message = "Unable to open file \"" + fileText + "\"";
    if (ec) {
        throw Error(message, ec.message());
    }
    // Only a regular file is read: a pipe or device of that name would block or never end.
    if (st.type() != std::filesystem::file_type::regular) {
        throw Error(message, "not a regular file");
    }
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) {
        throw Error(message, std::error_code(errno, std::system_category()).message());
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw Error(message, std::error_code(errno, std::system_category()).message());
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
    std::error_code cause;
    if (!WriteFileAtomically(file, bytes, &cause)) {
        throw Error("Unable to create file \"" + fileText + "\"", cause.message());
    }
}

} // namespace tovimo
