#pragma once
// The folder search of a scan: every package file below the widgets folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovimo {

// A file found below the widgets folder: its path as text (the folder's text, then sub-folders
// joined by backslashes) and the native path the file system knows it by.
struct FoundFile {
    std::string text;
    std::filesystem::path native;
};

// Appends every file below `dir` whose name ends with `ext` (ASCII letters compared without case),
// in the order the file system lists them; a sub-folder's files at the place the sub-folder is met.
// Hidden entries count; sockets, FIFOs and devices do not. Links to folders are followed, each
// folder entered once (so link cycles end). Folders that cannot be listed add nothing.
void FindFiles(const std::string& dirText, const std::filesystem::path& dir, std::string_view ext,
               std::vector<FoundFile>& list);

} // namespace tovimo
