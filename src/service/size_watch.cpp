#include "size_watch.h"

#include <mutex>
#include <string>

#if defined(__linux__)
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <unordered_set>
#endif

namespace tovimo {

#if defined(__linux__)

namespace {

constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// Beyond this many watches per listed row, watches on inodes long replaced are dropped by
// starting over.
constexpr size_t kWatchesPerRow = 8;
// A list whose watches keep changing while they are added is measured without them.
constexpr int kCoverAttempts = 4;

// File systems whose files can change without this kernel seeing it: network, cluster and
// user-space ones.
bool ChangesFromElsewhere(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) {
        return true;
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:     // NFS
    case 0x517BUL:     // SMB
    case 0xFF534D42UL: // CIFS
    case 0xFE534D42UL: // SMB2
    case 0x65735546UL: // FUSE
    case 0x01021997UL: // 9P
    case 0x00C36400UL: // Ceph
    case 0x5346414FUL: // AFS
    case 0x6B414653UL: // kAFS
    case 0x73757245UL: // Coda
    case 0x564CUL:     // NCP
    case 0x7461636FUL: // OCFS2
    case 0x01161970UL: // GFS2
    case 0x47504653UL: // GPFS
    case 0x0BD00BD0UL: // Lustre
        return true;
    default:
        return false;
    }
}

std::string RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return {};
    }
    std::string text(real);
    std::free(real);
    return text;
}

} // namespace

struct SizeWatch::Impl {
    std::string dir; // the widgets folder, with a trailing '/'
    bool enabled;
    std::mutex m;
    int fd = -1;
    uint64_t generation = 1;
    std::string realRoot;                 // the widgets folder with every link resolved
    std::unordered_set<std::string> done; // paths below `dir` watched since the last change
    std::unordered_set<int> watches;

    Impl(const std::filesystem::path& widgetsDir, bool on) : dir(widgetsDir.native()), enabled(on) {
        if (dir.empty() || dir.back() != '/') {
            dir.push_back('/');
        }
    }
    ~Impl() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // Forgets every watch and starts over; whatever was vouched for before is not any more.
    void Rearm() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        watches.clear();
        done.clear();
        realRoot.clear();
        ++generation;
    }

    // True when anything was told since the last drain.
    bool Drain() {
        if (fd < 0) {
            return false;
        }
        bool changed = false;
        bool lost = false;
        alignas(inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                lost = n < 0 && errno != EAGAIN;
                break;
            }
            changed = true;
            for (const char* p = buf; p < buf + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                lost = lost || (event->mask & IN_Q_OVERFLOW) != 0;
                if ((event->mask & IN_IGNORED) != 0) {
                    watches.erase(event->wd);
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
        if (lost) {
            Rearm(); // events were dropped: nothing known holds
            return true;
        }
        if (changed) {
            ++generation;
            done.clear();
        }
        return changed;
    }

    bool Watch(const std::string& path) {
        const int wd = ::inotify_add_watch(fd, path.c_str(), kMask);
        if (wd < 0) {
            return false;
        }
        watches.insert(wd);
        return true;
    }

    // A link is followed only when it leads, in one step, to a place inside the widgets folder;
    // that place is then watched too.
    bool CoverLink(const std::string& full, int depth) {
        const std::string real = RealPath(full);
        if (real.empty() || depth > 0 || real.size() <= realRoot.size() ||
            real.compare(0, realRoot.size(), realRoot) != 0 || real[realRoot.size()] != '/') {
            return false;
        }
        // A link whose own text goes through another link could change where nothing is watched.
        char target[PATH_MAX];
        const ssize_t n = ::readlink(full.c_str(), target, sizeof target - 1);
        const std::string parent = RealPath(std::filesystem::path(full).parent_path().native());
        if (n <= 0 || parent.empty()) {
            return false;
        }
        const std::filesystem::path text(std::string(target, static_cast<size_t>(n)));
        std::string lexical = (std::filesystem::path(parent) / text).lexically_normal().native();
        while (lexical.size() > 1 && lexical.back() == '/') {
            lexical.pop_back();
        }
        return lexical == real && CoverPath(real.substr(realRoot.size() + 1), depth + 1);
    }

    // Watches every folder of `rel` (below `dir`) and the file it names; false when a change to
    // them could go unseen.
    bool CoverPath(const std::string& rel, int depth) {
        size_t from = 0;
        for (;;) {
            const size_t slash = rel.find('/', from);
            const bool last = slash == std::string::npos;
            std::string part = rel.substr(0, slash);
            if (done.count(part) == 0) {
                const std::string full = dir + part;
                struct stat st {};
                if (::lstat(full.c_str(), &st) != 0) {
                    // Missing: the folder above is watched and tells when it appears.
                    return errno == ENOENT || errno == ENOTDIR;
                }
                if (S_ISLNK(st.st_mode) && !CoverLink(full, depth)) {
                    return false;
                }
                if (!Watch(full)) {
                    return errno == ENOENT || errno == ENOTDIR;
                }
                if (!last && ChangesFromElsewhere(full)) {
                    return false;
                }
                done.insert(std::move(part));
            }
            if (last) {
                return true;
            }
            from = slash + 1;
        }
    }

    bool CoverAll(const std::vector<Catalogue::ListedRow>& rows) {
        if (watches.size() > kWatchesPerRow * (rows.size() + 16)) {
            Rearm();
        }
        if (fd < 0) {
            return false;
        }
        if (realRoot.empty()) {
            realRoot = RealPath(dir);
            if (realRoot.empty() || !Watch(dir) || ChangesFromElsewhere(dir)) {
                realRoot.clear();
                return false;
            }
        }
        for (const auto& row : rows) {
            const char* below = row.nativePath.c_str();
            while (*below == '/') {
                ++below;
            }
            if (*below == '\0') {
                continue; // the folder itself, watched already
            }
            const std::string rel(below);
            if (done.count(rel) == 0 && !CoverPath(rel, 0)) {
                return false;
            }
            done.insert(rel); // a missing part: told when it appears
        }
        return true;
    }
};

SizeWatch::SizeWatch(std::filesystem::path widgetsDir, bool enabled)
    : impl_(std::make_unique<Impl>(widgetsDir, enabled)) {}

SizeWatch::~SizeWatch() = default;

uint64_t SizeWatch::Now() {
    Impl& s = *impl_;
    if (!s.enabled) {
        return 0;
    }
    std::lock_guard lock(s.m);
    if (s.fd < 0) {
        return 0;
    }
    s.Drain();
    return s.generation;
}

uint64_t SizeWatch::Cover(const std::vector<Catalogue::ListedRow>& rows) {
    Impl& s = *impl_;
    if (!s.enabled) {
        return 0;
    }
    std::lock_guard lock(s.m);
    if (s.fd < 0) {
        s.Rearm();
    }
    for (int attempt = 0; attempt < kCoverAttempts; ++attempt) {
        s.Drain();
        if (!s.CoverAll(rows)) {
            return 0;
        }
        if (!s.Drain()) {
            return s.generation;
        }
    }
    return 0;
}

#else // no inotify: every list measures its sizes

struct SizeWatch::Impl {};

SizeWatch::SizeWatch(std::filesystem::path, bool) {}

SizeWatch::~SizeWatch() = default;

uint64_t SizeWatch::Now() {
    return 0;
}

uint64_t SizeWatch::Cover(const std::vector<Catalogue::ListedRow>&) {
    return 0;
}

#endif

} // namespace tovimo
