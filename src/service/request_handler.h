#pragma once
// IdHTTPServer1CommandGet: routing of one request and the answer it gets.

#include "catalogue.h"
#include "file_handle.h"
#include "list_builds.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovimo {

class KeptList;

// The text between the first `startMarker` and the next `endMarker` after it, trimmed of bytes
// 0..32 and cut to `maxLength`; everything after the start marker, untouched, when the end marker
// is missing; "" when the start marker is.
std::string ExtractBetween(std::string_view startMarker, std::string_view endMarker,
                           std::string_view text, int64_t maxLength);

// The path a request names: only the path of an absolute target, up to its first '?', with every
// '%' and two hex digits turned into that byte.
std::string RequestPath(std::string_view target);

// The connection threads' only way to the catalogue. Once closed, no thread reaches it again, so
// the catalogue may be released after Close() returns.
class CatalogueAccess {
public:
    explicit CatalogueAccess(const Catalogue& catalogue) : catalogue_(&catalogue) {}
    std::vector<Catalogue::ListedRow> CheckedRows(uint64_t* version = nullptr) const;
    uint64_t Version() const;
    std::optional<Catalogue::PackageFile> CheckedPackageFileOf(int row) const;
    void Close(); // waits for reads in progress

private:
    const Catalogue& Get() const;
    mutable std::shared_mutex gate_;
    const Catalogue* catalogue_;
};

struct ServiceContext {
    CatalogueAccess& catalogue;
    std::string widgetsDirText;       // ends with a separator; names files in messages
    std::filesystem::path widgetsDir; // the same folder for the file system
    KeptList* list = nullptr;         // the list's one owner; none: each request builds its own
    uint16_t port = 80;               // the listening port, named in download addresses
};

struct RequestInfo {
    std::string_view path;     // decoded, query dropped
    std::string_view hostText; // the local address the client reached
};

struct ResponseInfo {
    enum class Body { None, Text, File };
    int status = 200;
    std::string contentType; // empty: none set
    Body body = Body::None;
    std::string text;      // a text of its own,
    SharedText sharedText; // or one shared with other answers,
    SharedFile textFile;   // which may also be in a file that is sent without copying
    FileHandle file;       // the answer owns the open package
    uint64_t fileSize = 0;

    void SetText(int code, std::string body);
    void SetSharedText(int code, SharedText body, SharedFile inFile = nullptr);
    std::string_view Text() const { return sharedText ? std::string_view(*sharedText) : text; }
};

// Fills `response` for a GET, HEAD or POST request. Its failures (tovimo::Error and the like)
// are left to the caller, which answers them with status 500 and the message.
void IdHTTPServer1CommandGet(const ServiceContext& context, const RequestInfo& request,
                             ResponseInfo& response);

} // namespace tovimo
