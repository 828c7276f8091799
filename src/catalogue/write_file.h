#pragma once
// Replacing a file so that readers see either the old or the new bytes, never a part.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tovimo {

// Which file a name led to, and how it stood: a write (a new inode, or a new size or time) gives
// a different stamp, so a program can tell its own write from someone else's.
struct FileStamp {
    bool present = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of what `file` names now (links followed); not present when nothing is there.
FileStamp StampOf(const std::filesystem::path& file);
#ifndef _WIN32
// The stamp of an open file.
FileStamp StampOfOpen(int fd);
#endif

// Writes `bytes` to a new file beside `file` and renames it over `file`. False when any step
// fails; the old file is then untouched and no temporary file is left behind. The path goes to
// the file system as it is (names on Linux are bytes, not always valid UTF-8). On success
// `written`, when given, gets the new file's stamp, taken before the rename so that a change
// made by someone else right after it never passes for this write. On failure `cause`, when
// given, gets the system's reason.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         FileStamp* written = nullptr, std::error_code* cause = nullptr);

} // namespace tovimo
