#pragma once
// Why a package shows no title: what the reader found, kept with the package's catalogue row
// and put into words only where it is shown (the grid's tooltip, the log, the admin page).

#include <cstdint>
#include <string>

namespace tovimo {

enum class BlankKind : uint8_t {
    CannotOpen,             // detail: the system's reason
    NotZip,                 // the file is no ZIP archive at all
    DamagedArchive,         // a ZIP archive whose directory cannot be read
    NoConfig,               // neither a config.xml nor a config.xml.spm entry
    NotWellFormed,          // entry; line, when the parser named one
    UnknownEncoding,        // entry
    OverLimit,              // entry; detail: which limit
    RootNotWidget,          // entry; detail: the root element's name
    PasswordProtected,      // entry
    TooLarge,               // entry
    UnsupportedCompression, // entry
    DamagedEntry,           // entry
    NoWidgetName,           // entry: well-formed, but no title in it
    NoNameInFileName,       // an encrypted package whose file name leaves no title
    ReadFailed,             // anything else
};

struct BlankReason {
    BlankKind kind = BlankKind::ReadFailed;
    std::string entry;  // the archive entry concerned, as stored (UTF-8 or raw bytes)
    int line = 0;       // 1 and up; 0 when unknown
    std::string detail; // see the kinds

    bool operator==(const BlankReason&) const = default;
};

// One line of UTF-8 (bytes of names as they are), e.g.
// "config.xml is not well-formed (line 3)".
std::string DescribeBlank(const BlankReason& reason);

} // namespace tovimo
