#include "size_watch.h"

#include <atomic>
#include <mutex>
#include <string>

#if defined(__linux__)
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#endif

namespace tovimo {

#if defined(__linux__)

namespace {

constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// On the folders above the widgets folder only what renames, replaces or removes the one entry
// on the way down matters; their other entries are none of ours.
constexpr uint32_t kAboveMask =
    IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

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

// The kernel's queue of notices. Shared by whoever adds watches to it, so that starting over
// never closes it under them.
struct Queue {
    Queue() : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~Queue() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    const int fd;
};

// One pass of adding watches, made without any lock held: the file system may be slow.
class Covering {
public:
    Covering(const std::string& dir, std::string realRoot, int fd)
        : dir_(dir), realRoot_(std::move(realRoot)), fd_(fd) {}

    // False when a change to what `rels` depend on could go unseen.
    bool Run(const std::vector<std::string>& rels) {
        if (realRoot_.empty()) {
            realRoot_ = RealPath(dir_);
            if (realRoot_.empty() || !Watch(dir_) || ChangesFromElsewhere(dir_) ||
                !WatchAbove(dir_) || !WatchAbove(realRoot_)) {
                realRoot_.clear();
                return false;
            }
        }
        for (const std::string& rel : rels) {
            if (!CoverPath(rel, 0)) {
                return false;
            }
        }
        return true;
    }

    const std::string& RealRoot() const { return realRoot_; }
    const std::vector<int>& Watches() const { return watches_; }
    // Per folder above the widgets folder: the entry that leads down to it.
    const std::vector<std::pair<int, std::string>>& Above() const { return above_; }

private:
    bool Watch(const std::string& path) {
        const int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
        if (wd < 0) {
            return false;
        }
        watches_.push_back(wd);
        return true;
    }

    // Every folder above `path`, up to the root, as written (each link on the way is resolved
    // by the kernel when the watch is added).
    bool WatchAbove(const std::string& path) {
        std::filesystem::path below(path);
        while (below.has_relative_path() && !below.has_filename()) {
            below = below.parent_path(); // "a/b/" names b
        }
        while (below.has_relative_path()) {
            const std::string name = below.filename().native();
            below = below.parent_path();
            const int wd = ::inotify_add_watch(fd_, below.c_str(), kAboveMask);
            if (wd < 0) {
                return false;
            }
            above_.emplace_back(wd, name);
        }
        return true;
    }

    // A link is followed only when it leads, in one step, to a place inside the widgets folder;
    // that place is then watched too.
    bool CoverLink(const std::string& full, int depth) {
        const std::string real = RealPath(full);
        if (real.empty() || depth > 0 || real.size() <= realRoot_.size() ||
            real.compare(0, realRoot_.size(), realRoot_) != 0 || real[realRoot_.size()] != '/') {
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
        return lexical == real && CoverPath(real.substr(realRoot_.size() + 1), depth + 1);
    }

    // Watches every folder of `rel` (below the widgets folder) and the file it names.
    bool CoverPath(const std::string& rel, int depth) {
        size_t from = 0;
        for (;;) {
            const size_t slash = rel.find('/', from);
            const bool last = slash == std::string::npos;
            std::string part = rel.substr(0, slash);
            if (seen_.count(part) == 0) {
                const std::string full = dir_ + part;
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
                seen_.insert(std::move(part));
            }
            if (last) {
                return true;
            }
            from = slash + 1;
        }
    }

    const std::string& dir_;
    std::string realRoot_;
    const int fd_;
    std::unordered_set<std::string> seen_;
    std::vector<int> watches_;
    std::vector<std::pair<int, std::string>> above_;
};

struct SizeWatch::Impl {
    std::string dir; // the widgets folder, with a trailing '/'
    bool enabled;

    std::mutex m; // held for no file system call but reading the queue
    std::shared_ptr<Queue> queue;
    bool stale = false; // notices were lost: start over before vouching again
    uint64_t generation = 1;
    std::string realRoot;                 // the widgets folder with every link resolved
    std::unordered_set<std::string> done; // listed paths watched since the last change
    std::unordered_set<int> watches;
    std::unordered_map<int, std::vector<std::string>> above; // entries on the way down, per folder

    // What Now() answers while nothing is queued, for readers that take no lock: odd `sections`
    // while the lock is held, so that a reader who raced a section (one that may have taken in
    // a notice but not yet moved the generation) can tell and takes the lock instead.
    std::atomic<uint64_t> sections{0};
    std::atomic<int> queueFd{-1};
    std::atomic<uint64_t> vouched{0};

    class Locked {
    public:
        explicit Locked(Impl& s) : s_(s), lock_(s.m) { s_.sections.fetch_add(1); }
        ~Locked() {
            s_.queueFd = s_.queue ? s_.queue->fd : -1;
            s_.vouched = s_.Vouched();
            s_.sections.fetch_add(1);
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        Impl& s_;
        std::lock_guard<std::mutex> lock_;
    };

    uint64_t Vouched() const { return queue && queue->fd >= 0 && !stale ? generation : 0; }

    // Without the lock: true, with the answer, when nothing is queued and no section ran
    // meanwhile. Asking an old queue's descriptor number, closed since and given to something
    // else, is harmless: the section that replaced that queue moved `sections`.
    bool QuietNow(uint64_t& now) const {
        const uint64_t before = sections;
        const int fd = queueFd;
        int queued = 0;
        if ((before & 1) != 0 || fd < 0 || ::ioctl(fd, FIONREAD, &queued) != 0 || queued != 0) {
            return false;
        }
        now = vouched;
        return sections == before;
    }

    Impl(const std::filesystem::path& widgetsDir, bool on) : dir(widgetsDir.native()), enabled(on) {
        if (dir.empty() || dir.back() != '/') {
            dir.push_back('/');
        }
    }

    // Forgets every watch and starts over; whatever was vouched for before is not any more.
    void Rearm() {
        queue = std::make_shared<Queue>();
        watches.clear();
        above.clear();
        done.clear();
        realRoot.clear();
        stale = false;
        ++generation;
    }

    // Whatever happens to a watched folder itself matters; in a folder above the widgets folder,
    // only what happens to the entry on the way down.
    bool Matters(const inotify_event& event) const {
        const auto a = above.find(event.wd);
        if (a == above.end() || event.len == 0) {
            return true;
        }
        const std::string_view name(event.name); // padded with NULs
        return std::find(a->second.begin(), a->second.end(), name) != a->second.end();
    }

    // Takes in the notices told so far: any that matters moves the generation.
    void Drain() {
        if (!queue || queue->fd < 0) {
            return;
        }
        bool changed = false;
        alignas(inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = ::read(queue->fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                stale = stale || (n < 0 && errno != EAGAIN);
                break;
            }
            for (const char* p = buf; p < buf + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                stale = stale || (event->mask & IN_Q_OVERFLOW) != 0;
                changed = changed || Matters(*event);
                if ((event->mask & IN_IGNORED) != 0) {
                    watches.erase(event->wd);
                    above.erase(event->wd);
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
        if (changed || stale) {
            ++generation;
            done.clear();
            realRoot.clear(); // the widgets folder itself may have been replaced
        }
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
    uint64_t now = 0;
    if (s.QuietNow(now)) {
        return now;
    }
    Impl::Locked lock(s);
    s.Drain();
    return s.Vouched();
}

uint64_t SizeWatch::Cover(const std::vector<Catalogue::ListedRow>& rows) {
    Impl& s = *impl_;
    if (!s.enabled) {
        return 0;
    }
    for (int attempt = 0; attempt < kCoverAttempts; ++attempt) {
        std::shared_ptr<Queue> queue;
        uint64_t start = 0;
        std::string realRoot;
        std::vector<std::string> pending;
        {
            Impl::Locked lock(s);
            s.Drain();
            if (!s.queue || s.stale || s.watches.size() > kWatchesPerRow * (rows.size() + 16)) {
                s.Rearm();
            }
            if (s.queue->fd < 0) {
                s.queue.reset(); // try again at the next build
                return 0;
            }
            queue = s.queue;
            start = s.generation;
            realRoot = s.realRoot;
            for (const auto& row : rows) {
                const char* below = row.nativePath.c_str();
                while (*below == '/') {
                    ++below;
                }
                if (*below != '\0' && s.done.count(below) == 0) {
                    pending.emplace_back(below);
                }
            }
        }
        Covering covering(s.dir, realRoot, queue->fd);
        const bool covered = covering.Run(pending);
        Impl::Locked lock(s);
        s.Drain();
        if (s.queue == queue) {
            s.watches.insert(covering.Watches().begin(), covering.Watches().end());
            for (const auto& [wd, name] : covering.Above()) {
                auto& names = s.above[wd];
                if (std::find(names.begin(), names.end(), name) == names.end()) {
                    names.push_back(name);
                }
            }
        }
        if (s.queue != queue || s.generation != start) {
            continue; // something changed meanwhile: what was watched may not be what is there
        }
        if (!covered) {
            return 0;
        }
        s.realRoot = covering.RealRoot();
        s.done.insert(pending.begin(), pending.end());
        return s.generation;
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
