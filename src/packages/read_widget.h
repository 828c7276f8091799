#pragma once
// Reading one widget package (a ZIP archive) for what the catalogue shows of it.

#include "blank_reason.h"
#include "picture.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovimo {

struct WidgetInfo {
    std::string title;       // UTF-8; may be empty
    std::string version;     // UTF-8; may be empty
    std::string description; // UTF-8; may be empty
    SharedPicture icon;      // null when the package has no usable icon
    // Why the title is empty; set exactly when it is. Kept when the read fails.
    std::optional<BlankReason> blank;
};

// Reads the package at `file`. `fileNameText` is the package's path as the catalogue names it
// (backslash between folders); an encrypted package takes its title from it.
// Returns false when the package could not be described; `out` is then left empty but for the
// reason.
// Never throws. Safe to call from several threads at once on different files.
bool ReadWidget(const std::filesystem::path& file, std::string_view fileNameText, WidgetInfo& out);

// Once at start, before any other thread runs: libzip converts each entry's DOS time with
// mktime, and the C library reads the time zone file again for every call while TZ is unset.
// Naming the system's own zone file (what TZ unset means) lets it be read once. A TZ that is set
// is left as it is.
void PrepareArchiveReading();

// The width and height of `icon` before the reader shrank it to the grid's box (each side on its
// own, so its shape may have changed); its own size when it was not shrunk.
PictureSize IconShape(const Picture& icon);

// The last component of a path (after its last backslash or ':'; '/' does not separate), without
// the text from its last '.' on.
std::string FileNameOnly(std::string_view path);

} // namespace tovimo
