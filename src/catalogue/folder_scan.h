#pragma once
// The folder scan: rebuilds the catalogue from the widgets folder.

#include "find_files.h"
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
