#include "kept_list.h"

#include "request_handler.h"
#include "widget_list.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tovimo {

namespace {

// `text` in an anonymous in-memory file; none when one cannot be made.
SharedFile InMemoryFile(const std::string& text) {
#if defined(__linux__)
    FileHandle file(::memfd_create("widgetlist", MFD_CLOEXEC));
    size_t done = 0;
    while (file && done < text.size()) {
        const ssize_t n =
            ::pwrite(file.Get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            return nullptr;
        }
        done += static_cast<size_t>(n);
    }
    return file ? std::make_shared<const FileHandle>(std::move(file)) : nullptr;
#else
    (void)text;
    return nullptr;
#endif
}

} // namespace

KeptList::KeptList(const CatalogueAccess& catalogue, std::filesystem::path widgetsDir,
                   uint16_t port, bool watchSizes)
    : catalogue_(catalogue), dir_(std::move(widgetsDir)), port_(port), watch_(dir_, watchSizes) {}

// The kept document is used again only when the catalogue has not changed since it was built
// and the watch vouches that no size it holds has changed, as told by the kernel up to now.
SharedText KeptList::Document(std::string_view host, SharedFile& file) {
    const uint64_t sizes = watch_.Now();
    const uint64_t version = catalogue_.Version();
    if (sizes != 0) {
        if (SharedText kept = Recall(host, version, sizes, file)) {
            return kept;
        }
    }
    uint64_t builtVersion = 0;
    uint64_t builtSizes = 0;
    SharedText document = builds_.Take(host, [&](std::string& out) {
        const auto rows = catalogue_.CheckedRows(&builtVersion);
        builtSizes = watch_.Cover(rows);
        BuildWidgetList(rows, dir_, host, out, port_);
    });
    if (builtSizes != 0) { // this request's own build, its sizes vouched for
        Keep(host, builtVersion, builtSizes, document);
    }
    return document;
}

void KeptList::Stop() {
    builds_.Stop();
}

SharedText KeptList::Recall(std::string_view host, uint64_t version, uint64_t sizes,
                            SharedFile& file) {
    std::lock_guard lock(keptMutex_);
    for (const Kept& k : kept_) {
        if (k.host == host) {
            if (k.version != version || k.sizes != sizes) {
                return nullptr;
            }
            file = k.file;
            return k.document;
        }
    }
    return nullptr;
}

void KeptList::Keep(std::string_view host, uint64_t version, uint64_t sizes,
                    const SharedText& document) {
    const SharedFile file = InMemoryFile(*document);
    SharedText dropped; // let go after the lock
    std::lock_guard lock(keptMutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->host == host) {
            dropped = std::move(it->document);
            kept_.erase(it);
            break;
        }
    }
    if (kept_.size() >= kKeptHosts) {
        dropped = std::move(kept_.front().document);
        kept_.erase(kept_.begin());
    }
    kept_.push_back(Kept{std::string(host), version, sizes, document, file});
}

} // namespace tovimo
