#pragma once
// The widget list document served at "/widgetlist.xml".

#include "catalogue.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovimo {

// Every byte that is not an ASCII digit, letter or '_' becomes one '_' (so a two-byte UTF-8
// character becomes "__"); the length is kept.
std::string SafeName(std::string_view text);

// The document for rows already copied from the catalogue, asking the file system for each size.
// `host` is the local address the client reached; an IPv6 address is bracketed in the addresses.
// A `port` other than 80 follows the host, since a client could not reach the package without it.
std::string BuildWidgetList(const std::vector<Catalogue::ListedRow>& rows,
                            const std::filesystem::path& widgetsDir, std::string_view host,
                            uint16_t port = 80);
// The same document into `out`, replacing what it held (its memory is used again).
void BuildWidgetList(const std::vector<Catalogue::ListedRow>& rows,
                     const std::filesystem::path& widgetsDir, std::string_view host,
                     std::string& out, uint16_t port = 80);

// A package's path for the file system, into `out`: the widgets folder `dir`, then a row's `rel`.
// The list's size lookup and the download's open both use it, so both find the same file.
void JoinPackagePath(std::string& out, const std::filesystem::path& dir,
                     const std::filesystem::path& rel);

// Copies the checked rows in one locked pass, then builds the document without the lock.
std::string BuildWidgetList(const Catalogue& catalogue, const std::filesystem::path& widgetsDir,
                            std::string_view host);

} // namespace tovimo
