/*
 * Keeps a list of relative paths, matched without regard to letter case, and carries it between
 * memory and a text file with one path per line. Each match goes through MatchKey, whose folded
 * keys sit in a set beside the entries, while the entries keep their own spelling and order.
 * Loading runs from ReadSelectionFile through ParseSelectionText into Assign; writing runs from
 * FormatSelectionText into WriteFileAtomically. The functions between them work out new lists from
 * old ones: the lines to write, the lines without a package, and the merge of two sides' changes.
 */
#include "selection.h"

#include "catalogue.h"
#include "error.h"

#include "write_file.h"

#include <QChar>
#include <fstream>
#include <iterator>
#include <system_error>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tovimo {

namespace {

// Bytes from 0x80 up pass unchanged and the locale plays no part, so multi-byte sequences survive.
char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

// Expects a valid scalar value and checks nothing. The lead byte marks the length and holds the
// top bits; each later byte holds six more. U+00E9 becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
// 0xA9.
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
        // ASCII must be taken here: DecodeUtf8 answers 0 for it, which below means invalid text.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            key += AsciiLower(text[i++]);
            continue;
        }
        char32_t cp = 0;
        const size_t len = DecodeUtf8(text, i, cp);
        if (len == 0) {
            // One bad sequence discards the key built so far and starts again from the whole text,
            // so that code points folded before the bad byte do not stay folded.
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

// Needs `i` below the size of `s`. When the result is 0, `cp` may hold a partial value, so use it
// only after checking the length.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    size_t len = 0;
    char32_t min = 0;
    // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and
    // leads above 0xF4 would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, min = 0x80, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, min = 0x800, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, min = 0x10000, cp = lead & 0x07;
    } else {
        return 0;
    }
    // Catches a sequence cut off by the end of the text before the loop reads past it.
    if (s.size() - i < len) {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below the minimum 0x800,
    // and ED A0 80 decodes to the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

void SelectionList::Clear() {
    entries_.clear();
    keys_.clear();
}

// Adds the entry even when a matching one is present; callers that want no repeats ask Contains
// first. The key is made before the move empties `entry`.
void SelectionList::Append(std::string entry) {
    keys_.insert(MatchKey(entry));
    entries_.push_back(std::move(entry));
}

// `entries` is a separate copy, so a caller may pass this list's own Entries() although Clear runs
// first.
void SelectionList::Assign(std::vector<std::string> entries) {
    Clear();
    for (auto& e : entries) {
        Append(std::move(e));
    }
}

bool SelectionList::Contains(std::string_view path) const {
    return keys_.contains(MatchKey(path));
}

void SelectionList::RemoveMatching(std::string_view path) {
    const std::string key = MatchKey(path);
    if (!keys_.contains(key)) {
        return;
    }
    // Every spelling with this key goes, so the single key can then be erased without leaving an
    // entry that Contains would miss.
    std::erase_if(entries_, [&](const std::string& e) { return MatchKey(e) == key; });
    keys_.erase(key);
}

// The keys are rebuilt because entries can share one: after removing "A.zip" from a list that also
// holds "a.zip", the key must remain.
void SelectionList::RemoveExact(std::string_view line) {
    std::vector<std::string> kept = std::move(entries_);
    std::erase(kept, line);
    Assign(std::move(kept));
}

std::optional<std::string> StorageProblem(std::string_view fileName,
                                          const std::filesystem::path& nativeRel) {
    if (fileName.find_first_of("\r\n") != std::string_view::npos) {
        return "its name holds a line break, which selected.txt cannot keep: rename the file";
    }
#ifndef _WIN32
    // Only the native path can show this. A file named "a\b.zip" and a file "b.zip" in folder "a"
    // have the same text once folders are joined by backslashes.
    for (const auto& part : nativeRel) {
        if (part.native().find('\\') != std::string::npos) {
            return "its name holds a backslash, which selected.txt reads as a folder separator "
                   "(another package's path): rename the file";
        }
    }
#else
    (void)nativeRel;
#endif
    return std::nullopt;
}

// Ticking a path that already matches keeps the existing line's spelling and place; unticking
// drops all its spellings.
void Tick(SelectionList& list, const std::string& path, bool ticked) {
    if (!ticked) {
        list.RemoveMatching(path);
    } else if (!list.Contains(path)) {
        list.Append(path);
    }
}

std::vector<std::string> FileLines(const SelectionList& list,
                                   const std::vector<std::string>& checkedRows) {
    SelectionList lines;
    for (const std::string& name : checkedRows) {
        if (!lines.Contains(name)) {
            lines.Append(name);
        }
    }
    // A snapshot, so entries are compared with the checked rows and not with each other. Checked
    // "A" with the list "a", "x", "X" gives "A", "x", "X"; testing against `lines` would lose "X".
    const SelectionList rows = lines;
    for (const std::string& entry : list.Entries()) {
        if (!entry.empty() && !rows.Contains(entry)) { // a blank line names nothing
            lines.Append(entry);
        }
    }
    return lines.Entries();
}

std::vector<std::string> Unmatched(const SelectionList& list,
                                   const std::vector<std::string>& names) {
    std::unordered_set<std::string> found;
    found.reserve(names.size());
    for (const std::string& name : names) {
        found.insert(MatchKey(name));
    }
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const std::string& entry : list.Entries()) {
        // Names are matched by folded key but repeats by exact text: "x" twice is reported once,
        // "x" and "X" are both reported.
        if (!entry.empty() && !found.contains(MatchKey(entry)) && seen.insert(entry).second) {
            out.push_back(entry);
        }
    }
    return out;
}

std::vector<std::pair<std::string, bool>> HeldStates(const SelectionList& held,
                                                     const SelectionList& base) {
    std::vector<std::pair<std::string, bool>> out;
    for (const std::string& entry : held.Entries()) {
        out.emplace_back(entry, true);
    }
    // With `held` A and `base` A, B the result is A ticked and B unticked.
    for (const std::string& entry : base.Entries()) {
        if (!held.Contains(entry)) {
            out.emplace_back(entry, false);
        }
    }
    return out;
}

std::vector<std::string> ParseSelectionText(std::string_view bytes) {
    std::vector<std::string> lines;
    size_t start = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(bytes.substr(start, i - start));
            // CR LF is skipped as one line end, otherwise it would add an empty line. A blank line
            // in the middle is kept: "a\r\n\r\nb" gives "a", "" and "b".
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

// ParseSelectionText gives the same entries back as long as none holds a line break.
std::string FormatSelectionText(const std::vector<std::string>& entries) {
    std::string out;
    for (const auto& e : entries) {
        out += e;
        out += "\r\n";
    }
    return out;
}

SelectionRead ReadSelectionFile(const std::filesystem::path& file) {
    SelectionRead out;
#ifndef _WIN32
    const auto fail = [&](SelectionRead::Outcome outcome, int error) {
        out.outcome = outcome;
        out.reason = std::generic_category().message(error);
        out.stamp = StampOf(file);
        return out;
    };
    // Non-blocking, so that opening a pipe of that name does not wait for a writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // The result still has its defaults here: Missing, no bytes and a stamp that is not
        // present.
        if (errno == ENOENT) {
            return out;
        }
        return fail(errno == EISDIR ? SelectionRead::Outcome::Folder
                                    : SelectionRead::Outcome::Unreadable,
                    errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(SelectionRead::Outcome::Unreadable, errno);
    }
    // Opening a folder for reading can succeed, so the type is checked on the descriptor as well
    // as through EISDIR.
    if (S_ISDIR(st.st_mode)) {
        return fail(SelectionRead::Outcome::Folder, EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        out.outcome = SelectionRead::Outcome::Unreadable;
        out.reason = "not a regular file";
        out.stamp = StampOfOpen(fd);
        return out;
    }
    // Taken before the bytes are read: a change made during the read then leaves the file with a
    // stamp unlike this one, and a later comparison can notice it.
    out.stamp = StampOfOpen(fd);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // A part of the file must not be handed on as the whole selection.
            out.bytes.clear();
            return fail(SelectionRead::Outcome::Unreadable, errno);
        }
        if (n == 0) {
            break;
        }
        out.bytes.append(buffer, static_cast<size_t>(n));
    }
    out.outcome = SelectionRead::Outcome::Read;
    return out;
#else
    std::error_code ec;
    const auto st = std::filesystem::status(file, ec);
    if (st.type() == std::filesystem::file_type::not_found) {
        return out;
    }
    out.stamp = StampOf(file);
    if (st.type() == std::filesystem::file_type::directory) {
        out.outcome = SelectionRead::Outcome::Folder;
        out.reason = std::make_error_code(std::errc::is_a_directory).message();
        return out;
    }
    // Stays closed when the status failed or the file is not a regular one, which leads to the
    // Unreadable result below.
    std::ifstream in;
    if (!ec && st.type() == std::filesystem::file_type::regular) {
        in.open(file, std::ios::binary);
    }
    if (in.is_open()) {
        out.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!in.is_open() || in.bad()) {
        out.outcome = SelectionRead::Outcome::Unreadable;
        out.reason = ec ? ec.message() : "cannot be read";
        out.bytes.clear();
        return out;
    }
    out.outcome = SelectionRead::Outcome::Read;
    return out;
#endif
}

void LoadSelectionFile(const std::filesystem::path& file, const std::string& fileText,
                       SelectionList& list) {
    const SelectionRead read = ReadSelectionFile(file);
    switch (read.outcome) {
    case SelectionRead::Outcome::Missing:
    case SelectionRead::Outcome::Folder:
        return;
    case SelectionRead::Outcome::Unreadable:
        throw CannotOpen(fileText, read.reason);
    case SelectionRead::Outcome::Read:
        // An existing but empty file empties the list, unlike a missing one, which leaves it
        // alone.
        list.Assign(ParseSelectionText(read.bytes));
        return;
    }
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
    // Appended without a match check, so a carried path that also has a checked row appears twice.
    for (auto& e : carried) {
        list.Append(std::move(e));
    }
}

FileStamp WriteSelectionFile(const std::filesystem::path& file, const std::string& fileText,
                             const SelectionList& list) {
    const std::string bytes = FormatSelectionText(list.Entries());
    FileStamp written;
    std::error_code cause;
    if (!WriteFileAtomically(file, bytes, &written, &cause)) {
        throw Error("Unable to create file \"" + fileText + "\"", cause.message());
    }
    return written;
}

SelectionList MergeSelection(const SelectionList& base, const std::vector<std::string>& theirs,
                             const std::vector<std::pair<std::string, bool>>& ours) {
    SelectionList ticked;
    SelectionList unticked;
    // Keeps just the states that differ from `base`. With base A, B, theirs B, C and ours A on, B
    // off, only B's untick counts: A stays removed and the result is C.
    for (const auto& [path, checked] : ours) {
        if (checked != base.Contains(path)) {
            (checked ? ticked : unticked).Append(path);
        }
    }
    SelectionList merged;
    for (const std::string& entry : theirs) {
        if (!unticked.Contains(entry)) {
            merged.Append(entry);
        }
    }
    // Paths ticked here go last, and one that `theirs` already has keeps its line there.
    for (const std::string& path : ticked.Entries()) {
        if (!merged.Contains(path)) {
            merged.Append(path);
        }
    }
    return merged;
}

} // namespace tovimo
