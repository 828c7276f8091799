#pragma once
// The widget list document a request is answered with. It is built anew, shared with the
// requests waiting at the same moment, or the last one built for the same host while nothing it
// shows can have changed; a request cannot tell which, since every size is the file's size at
// its arrival (-1 when there is none) and every row is the catalogue's of then.

#include "list_builds.h"
#include "size_watch.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovimo {

class CatalogueAccess;

class KeptList {
public:
    // `watchSizes` false: the kernel's notices are not asked, so no document is used twice.
    KeptList(const CatalogueAccess& catalogue, std::filesystem::path widgetsDir, uint16_t port,
             bool watchSizes);
    KeptList(const KeptList&) = delete;
    KeptList& operator=(const KeptList&) = delete;

    // The document for the catalogue as it is now and for `host` (the local address the client
    // reached), fresh as of this call. `file`, when set, holds the same bytes in a file that a
    // socket can send without copying them. Thread-safe; throws what a failed build throws.
    SharedText Document(std::string_view host, SharedFile& file);

    // Requests waiting for a build fail, and so does every later one.
    void Stop();

private:
    SharedText Recall(std::string_view host, uint64_t version, uint64_t sizes, SharedFile& file);
    void Keep(std::string_view host, uint64_t version, uint64_t sizes, const SharedText& document);

    // One document per host text; a machine has few addresses, the oldest goes beyond these.
    static constexpr size_t kKeptHosts = 8;
    struct Kept {
        std::string host;
        uint64_t version; // of the catalogue
        uint64_t sizes;   // the watch's generation
        SharedText document;
        SharedFile file; // none when no in-memory file could be made
    };

    const CatalogueAccess& catalogue_;
    const std::filesystem::path dir_;
    const uint16_t port_;
    SizeWatch watch_;
    ListBuilds builds_;
    std::mutex keptMutex_;
    std::vector<Kept> kept_; // most recent last
};

} // namespace tovimo
