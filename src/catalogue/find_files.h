#pragma once
// The search of the widgets folder for package files.

#include <cstddef>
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

// What keeps a search through links to folders finite and small. A link farm (folders holding
// several links to the next one) multiplies the paths to a folder with every level.
struct FindLimits {
    // Folders deeper than this many levels below the searched folder are not entered.
    int maxDepth = 128;
    // Once this many entries have been read in all, a folder that has already been listed under
    // one path is not listed again under another; folders not listed yet are still entered.
    size_t relistEntries = 50'000;
};

// Appends every file below `dir` whose name ends with `ext` (ASCII letters compared without case),
// in the order the file system lists them; a sub-folder's files at the place the sub-folder is met.
// Hidden entries count; sockets, FIFOs and devices do not. Folders that cannot be listed add
// nothing. Links to folders are searched like folders, under every path that reaches them; only a
// folder that is its own ancestor on the current path (a cycle) is not entered again. Where a
// limit stops the search from entering a folder, everything found elsewhere is kept. Returns
// false when a limit stopped it somewhere.
bool FindFiles(const std::string& dirText, const std::filesystem::path& dir, std::string_view ext,
               std::vector<FoundFile>& list, const FindLimits& limits = {});

} // namespace tovimo
