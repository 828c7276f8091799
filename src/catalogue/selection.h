#pragma once
// The selection list ("selected.txt"): relative paths of the checked packages.

#include "write_file.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tovimo {

// The code point of the UTF-8 sequence at `s[i]` and its length; 0 when it is not a valid,
// shortest-form encoding of a scalar value (no surrogates, nothing above U+10FFFF), and for ASCII.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp);

class Catalogue;

class SelectionList {
public:
    const std::vector<std::string>& Entries() const { return entries_; }
    void Clear();
    void Append(std::string entry);
    void Assign(std::vector<std::string> entries);
    // Whole-text match ignoring letter case only. Valid UTF-8 is folded code point by code point
    // (Qt's simple case folding); a text that is not valid UTF-8 is compared byte for byte with
    // only ASCII letters folded. A byte-order mark is an ordinary part of the text.
    bool Contains(std::string_view path) const;
    // Drops every entry that matches `path` (as Contains matches).
    void RemoveMatching(std::string_view path);
    // Drops every entry that is exactly `line`.
    void RemoveExact(std::string_view line);

private:
    std::vector<std::string> entries_;
    std::unordered_set<std::string> keys_; // MatchKey of every entry
};

// The rules that keep the selection what a person chose. The list holds the lines of the file,
// those that match no package included: a package missing for a while (a late mount, a deploy)
// comes back ticked. Only a person's untick, or a removal of the line, drops one.

// Why a package's relative path (`fileName`, the file's form) cannot be kept in the file, or
// nothing: a line break would make two lines of it, and a backslash inside one name would read
// back as a folder separator, naming another package. `nativeRel` is the path as the file
// system has it.
std::optional<std::string> StorageProblem(std::string_view fileName,
                                          const std::filesystem::path& nativeRel);
// A person ticked (true) or unticked (false) the package at `path`.
void Tick(SelectionList& list, const std::string& path, bool ticked);
// The lines a write puts in the file: `checkedRows` (the file names of the checked rows, in row
// order, so that a line comes back in the letter case of its package), each once, then every
// entry that none of them matches, in the list's order, blank lines left out.
std::vector<std::string> FileLines(const SelectionList& list,
                                   const std::vector<std::string>& checkedRows);
// The entries that match none of `names`, each distinct line once, blank ones aside.
std::vector<std::string> Unmatched(const SelectionList& list,
                                   const std::vector<std::string>& names);
// This program's side for MergeSelection: every entry of `held` ticked, and every entry of
// `base` that `held` no longer has unticked. A row's state plays no part: a row left unticked
// by a scan is no one's choice.
std::vector<std::pair<std::string, bool>> HeldStates(const SelectionList& held,
                                                     const SelectionList& base);

// Splits a selection file's bytes into lines: CR LF, lone CR or lone LF end a line; a last line
// without an end counts; a line end at the very end adds no empty entry.
std::vector<std::string> ParseSelectionText(std::string_view bytes);
// Every entry followed by CR LF; zero bytes when empty.
std::string FormatSelectionText(const std::vector<std::string>& entries);

// One look at the selection file: what was there, its bytes, and why it could not be read.
struct SelectionRead {
    enum class Outcome { Read, Missing, Folder, Unreadable };
    Outcome outcome = Outcome::Missing;
    std::string bytes;  // Read: the whole file
    FileStamp stamp;    // Read: of the file read; otherwise of what the name led to, if anything
    std::string reason; // Folder, Unreadable: the system's words (strerror)
};
// Reads `file` whole. Only a regular file is read: a pipe or device of that name would block or
// never end.
SelectionRead ReadSelectionFile(const std::filesystem::path& file);

// Fills `list` from `file` when it names an existing file (not a folder); otherwise leaves it.
// Fails with "Unable to open file \"<fileText>\"".
void LoadSelectionFile(const std::filesystem::path& file, const std::string& fileText,
                       SelectionList& list);
// Rebuilds `list` from the checked rows, in row order, then appends `carried` (the ticks of
// packages a running scan has not reached yet, so that none is lost).
void SaveSelection(const Catalogue& catalogue, SelectionList& list,
                   std::vector<std::string> carried = {});
// Replaces `file` with the list. The old file stays whole until the new one is complete. The
// path goes to the file system as it is: a folder name need not be valid UTF-8.
// Fails with "Unable to create file \"<fileText>\"". Gives the new file's stamp.
FileStamp WriteSelectionFile(const std::filesystem::path& file, const std::string& fileText,
                             const SelectionList& list);

// The selection after someone else changed the file while this program held ticks of its own.
// `base` is the file as this program last read or wrote it, `theirs` the file now, `ours` the
// check state of each package this program knows (a row, or a path its scan has yet to reach).
// Where this program changed a package's state since `base`, its state wins; everything else is
// as `theirs` has it. A state is only ever on or off, so the two sides can never disagree about
// a package that both changed. Entries that match no known package stay as `theirs` has them.
SelectionList MergeSelection(const SelectionList& base, const std::vector<std::string>& theirs,
                             const std::vector<std::pair<std::string, bool>>& ours);

} // namespace tovimo
