#pragma once
// The folder scan: rebuilds the catalogue from the widgets folder.

#include "read_widget.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovimo {

class Catalogue;
class SelectionList;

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

// What the scan needs of the window.
class ScanHost {
public:
    virtual ~ScanHost() = default;
    virtual void SetStatusText(const std::string& text) = 0; // status panel 0
    virtual void SetProgress(int position) = 0;
    virtual void SetProgressVisible(bool visible) = 0;
    virtual void Yield() = 0; // let the user interface process its pending events
    virtual bool EndRequested() const = 0;
    // Finishing step: the notice when the catalogue is empty, else the grid (with the focus).
    virtual void ShowCatalogue(bool empty) = 0;
    virtual void SetCounts(int packages, int selected) = 0; // status panels 4 and 6
};

using PackageReader =
    std::function<bool(const std::filesystem::path&, std::string_view, WidgetInfo&)>;

class FolderScan {
public:
    FolderScan(Catalogue& catalogue, ScanHost& host, PackageReader reader = ReadWidget);

    // ScanWidgets. `widgetsDirText` ends with a separator; relative paths are cut from it.
    void Run(const std::string& widgetsDirText, const std::filesystem::path& widgetsDir,
             const SelectionList& selection, int32_t& selectedCount);

    bool Running() const { return running_; }
    // While running: the packages not reached yet that `selection` checks, by their relative
    // paths; every entry of `selection` while the folder has not been listed yet.
    std::vector<std::string> UnreachedSelected(const SelectionList& selection) const;

private:
    Catalogue& catalogue_;
    ScanHost& host_;
    PackageReader reader_;
    bool running_ = false;
    bool listed_ = false;
    size_t next_ = 0;
    size_t cut_ = 0;
    std::vector<FoundFile> files_;
};

} // namespace tovimo
