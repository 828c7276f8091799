#pragma once
// Pieces of the package reader that tests reach directly.

#include "read_widget.h"
#include "xml_document.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovimo {

// The largest icon handed to the catalogue: the 49 x 40 box that the grid paints it into.
// Larger copies would only cost memory: ten thousand 100 x 80 icons hold over 300 MB.
constexpr int kIconMaxWidth = 49;
constexpr int kIconMaxHeight = 40;

// What one package may cost. Counted on bytes actually inflated, never on the sizes the
// archive claims, so a small hostile archive cannot exhaust memory or time.
struct ReadLimits {
    size_t configCap = size_t{4} << 20;            // one config document
    size_t treeCap = XmlDocument::kDefaultTreeCap; // the parsed config document
    size_t iconCap = size_t{32} << 20;             // one icon entry
    size_t packageBudget = size_t{256} << 20;      // everything inflated for one package
    // Every entry extracted counts at least this much against the budget, so thousands of
    // entries sharing one name cannot keep a package busy with empty extractions.
    size_t entryFloor = size_t{4} << 10;
    // Icons larger than this are shrunk, each side on its own, before they are handed over.
    int iconMaxWidth = kIconMaxWidth;
    int iconMaxHeight = kIconMaxHeight;
};

// ReadWidget with other limits than the usual ones.
bool ReadWidgetLimited(const std::filesystem::path& file, std::string_view fileNameText,
                       WidgetInfo& out, const ReadLimits& limits);

// Name parts of a stored entry name: '/', backslash and ':' all separate folders here.
std::string_view FolderPart(std::string_view name);   // up to and including the last separator
std::string_view FileNamePart(std::string_view name); // after the last separator
std::string_view Extension(std::string_view name);    // from the last '.' of the file name part

// Text of the first direct child element of `element` named `name`: the value of its first
// child node, comments and instructions passed over, trimmed of bytes below 33. Empty when
// there is no such element, it has no such node, or that node is an element.
std::string GetNodeText(const XmlNode& element, std::string_view name);

// Removes a literal CDATA wrapper ("<![CDATA[" ahead, a lone "]]>" at the end), then trims.
std::string StripCData(std::string_view text);

// Decodes an extracted icon entry: the decoder comes from the extension of `entryName`, or from
// the first bytes when it has none. A null image when the format is unknown or the data is
// rejected.
Picture DecodePicture(std::string_view bytes, std::string_view entryName);

} // namespace tovimo
