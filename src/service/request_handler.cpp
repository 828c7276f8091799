/*
 * Answers one HTTP request from its decoded path: the widget list as XML, a package file for a row
 * number, or a 404. IdHTTPServer1CommandGet picks the branch and fills the ResponseInfo; failures
 * leave it as exceptions. Rows and packages are read through CatalogueAccess, whose shared lock
 * lasts for one call, so building the list and opening a package happen outside it.
 */
#include "request_handler.h"

#include "error.h"
#include "kept_list.h"
#include "widget_list.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tovimo {

namespace {

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// "scheme://authority" at the start of a target: the length of that prefix, or 0.
size_t AbsolutePrefix(std::string_view target) {
    const size_t sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) {
        return 0;
    }
    const char first = target[0];
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) {
        return 0;
    }
    for (size_t i = 1; i < sep; ++i) {
        if (!IsSchemeChar(target[i])) {
            return 0;
        }
    }
    const size_t authorityEnd = target.find_first_of("/?#", sep + 3);
    return authorityEnd == std::string_view::npos ? target.size() : authorityEnd;
}

// Optionally signed decimal, within 32 bits; anything else is not a row number.
std::optional<int> ParseRowNumber(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        text.remove_prefix(1);
    }
    // from_chars takes a minus sign itself, so without this test "--5" would pass and come out as
    // 5.
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    int64_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    value = negative ? -value : value;
    // Checked after the sign is applied, so -2147483648 is accepted and 2147483648 is not.
    if (value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

void Route404(ResponseInfo& response) {
    response.contentType = "application/html";
    response.SetText(404, "Not Found");
}

void Download(const ServiceContext& context, std::string_view path, ResponseInfo& response) {
    // Stays set when a later step throws, unlike the list's type; Route404 replaces it.
    response.contentType = "application/zip";
    // "/widgets/12/a.zip" gives "12", and so does "/widgets/12", as a missing end marker yields
    // the rest.
    const std::string rowText = ExtractBetween("/widgets/", "/", path, INT_MAX);
    const auto row = ParseRowNumber(rowText);
    if (!row) {
        throw Error("\"" + rowText + "\" is an invalid integer");
    }
    const auto package = context.catalogue.CheckedPackageFileOf(*row);
    if (!package) {
        Route404(response); // not offered to the network: as if it did not exist
        return;
    }
    std::string native;
    JoinPackagePath(native, context.widgetsDir, package->nativePath);
    // O_NONBLOCK so that a FIFO cannot stall the open; it means nothing for a regular file.
    FileHandle file(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    // Asked of the descriptor, not the path, so type and size belong to the file actually opened
    // even if the name is replaced meanwhile. A folder opens read-only too, hence the test for a
    // regular file.
    if (!file || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw Error("Unable to open file \"" + context.widgetsDirText + package->fileName + "\"");
    }
    response.status = 200;
    response.body = ResponseInfo::Body::File;
    response.file = std::move(file);
    response.fileSize = static_cast<uint64_t>(st.st_size);
}

} // namespace

std::string ExtractBetween(std::string_view startMarker, std::string_view endMarker,
                           std::string_view text, int64_t maxLength) {
    // An empty marker counts as missing; find would match it at once.
    const size_t start = startMarker.empty() ? std::string_view::npos : text.find(startMarker);
    if (start == std::string_view::npos) {
        return {};
    }
    std::string_view rest = text.substr(start + startMarker.size());
    const size_t end = endMarker.empty() ? std::string_view::npos : rest.find(endMarker);
    if (end == std::string_view::npos) {
        return std::string(rest);
    }
    rest = rest.substr(0, end);
    while (!rest.empty() && IsBlank(rest.front())) {
        rest.remove_prefix(1);
    }
    while (!rest.empty() && IsBlank(rest.back())) {
        rest.remove_suffix(1);
    }
    // A negative limit cast to unsigned would become huge and cut nothing.
    if (maxLength < 0) {
        maxLength = 0;
    }
    if (static_cast<uint64_t>(maxLength) < rest.size()) {
        rest = rest.substr(0, static_cast<size_t>(maxLength));
    }
    return std::string(rest);
}

std::string RequestPath(std::string_view target) {
    target.remove_prefix(AbsolutePrefix(target));
    // The query is cut before decoding, so an encoded "%3F" stays in the path as a question mark.
    target = target.substr(0, target.find('?'));
    std::string path;
    path.reserve(target.size());
    for (size_t i = 0; i < target.size(); ++i) {
        // "%41" becomes 4 * 16 + 1 = 65, 'A'; a '%' without two hex digits after it is kept.
        // Decoded bytes are not looked at again: "%2541" gives "%41".
        if (target[i] == '%' && i + 2 < target.size() && HexValue(target[i + 1]) >= 0 &&
            HexValue(target[i + 2]) >= 0) {
            path.push_back(
                static_cast<char>(HexValue(target[i + 1]) * 16 + HexValue(target[i + 2])));
            i += 2;
        } else {
            path.push_back(target[i]);
        }
    }
    return path;
}

// Callers hold `gate_` for as long as they use the reference; otherwise Close() could return while
// the catalogue is still being read.
const Catalogue& CatalogueAccess::Get() const {
    if (catalogue_ == nullptr) {
        throw Error(kServerSwitchedOff);
    }
    return *catalogue_;
}

std::vector<Catalogue::ListedRow> CatalogueAccess::CheckedRows(uint64_t* version) const {
    std::shared_lock g(gate_);
    return Get().CheckedRows(version);
}

uint64_t CatalogueAccess::Version() const {
    std::shared_lock g(gate_);
    return Get().Version();
}

std::optional<Catalogue::PackageFile> CatalogueAccess::CheckedPackageFileOf(int row) const {
    std::shared_lock g(gate_);
    return Get().CheckedPackageFileOf(row);
}

void CatalogueAccess::Close() {
    // Exclusive, so it is granted only after current readers leave; later ones find null and
    // throw.
    std::unique_lock g(gate_);
    catalogue_ = nullptr;
}

void ResponseInfo::SetText(int code, std::string content) {
    // Comes first because it empties `text` too; the null shared text makes Text() return `text`.
    SetSharedText(code, nullptr);
    text = std::move(content);
}

// Drops whatever body was there before, but leaves contentType to the caller.
void ResponseInfo::SetSharedText(int code, SharedText content, SharedFile inFile) {
    status = code;
    body = Body::Text;
    text.clear();
    sharedText = std::move(content);
    textFile = std::move(inFile);
    file.Reset();
    fileSize = 0;
}

void IdHTTPServer1CommandGet(const ServiceContext& context, const RequestInfo& request,
                             ResponseInfo& response) {
    if (request.path == "/widgetlist.xml") {
        if (context.list != nullptr) {
            SharedFile file;
            SharedText document = context.list->Document(request.hostText, file);
            response.SetSharedText(200, std::move(document), std::move(file));
        } else {
            std::string document;
            BuildWidgetList(context.catalogue.CheckedRows(), context.widgetsDir, request.hostText,
                            document, context.port);
            response.SetText(200, std::move(document));
        }
        // Only now: a failed build is answered with no content type.
        response.contentType = "application/xml";
    } else if (request.path.substr(0, 9) == "/widgets/") {
        Download(context, request.path, response);
    } else {
        Route404(response);
    }
}

} // namespace tovimo
