#include "size_watch.h"

#include "file_handle.h"

#include <atomic>
#include <mutex>
#include <string>

#if defined(__linux__)
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>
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

// Links followed on the way to the widgets folder before giving up, as the kernel's own bound.
constexpr int kMaxLinks = 40;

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

// The names of `path` between its slashes, in order; "" for the root is left out.
std::deque<std::string> NamesOf(const std::string& path) {
    std::deque<std::string> names;
    size_t from = 0;
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        if (slash > from) {
            names.push_back(path.substr(from, slash - from));
        }
        from = slash + 1;
    }
    return names;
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
    Covering(const std::string& dir, int fd) : dir_(dir), fd_(fd) {}

    // False when a change to what `rels` depend on could go unseen. The way to the widgets folder
    // is walked again each time, so the watches follow wherever its links lead now.
    bool Run(const std::vector<std::string>& rels) {
        if (!WatchWay() || !Watch(realRoot_) || ChangesFromElsewhere(realRoot_)) {
            realRoot_.clear();
            return false;
        }
        for (const std::string& rel : rels) {
            if (!CoverPath(rel, 0)) {
                return false;
            }
        }
        return true;
    }

    // Where the widgets folder is now, every link resolved; "" when Run failed.
    const std::string& RealRoot() const { return realRoot_; }
    const std::vector<int>& Watches() const { return watches_; }
    // Per folder on the way to the widgets folder: the entry that the way goes through.
    const std::vector<std::pair<int, std::string>>& Above() const { return above_; }

private:
    // IN_MASK_ADD: a folder watched twice (on the way and as a listed path's folder) keeps both.
    bool Watch(const std::string& path) {
        const int wd = ::inotify_add_watch(fd_, path.c_str(), kMask | IN_MASK_ADD);
        if (wd < 0) {
            return false;
        }
        watches_.push_back(wd);
        return true;
    }

    // Walks the widgets folder's path as the kernel resolves it, one name and one link at a
    // time. Each folder on the way is watched for the entry taken there, where that entry lives,
    // so a link on the way (the folder itself, one above it, a link a link leads to) that is
    // retargeted, renamed over or deleted is told. Sets `realRoot_`.
    bool WatchWay() {
        std::string path = dir_;
        if (path.empty() || path.front() != '/') {
            char cwd[PATH_MAX];
            if (::getcwd(cwd, sizeof cwd) == nullptr) {
                return false;
            }
            path = std::string(cwd) + "/" + path;
        }
        std::deque<std::string> names = NamesOf(path);
        std::string at; // the folder reached, every link resolved; "" is the root
        int links = 0;
        while (!names.empty()) {
            const std::string name = std::move(names.front());
            names.pop_front();
            if (name == ".") {
                continue;
            }
            if (name == "..") { // `at` has no link left in it, so its parent is lexical
                at.erase(std::min(at.size(), at.rfind('/')));
                continue;
            }
            const std::string folder = at.empty() ? "/" : at;
            const int wd = ::inotify_add_watch(fd_, folder.c_str(), kAboveMask | IN_MASK_ADD);
            if (wd < 0) {
                return false;
            }
            above_.emplace_back(wd, name);
            std::string next = at + "/" + name;
            struct stat st {};
            if (::lstat(next.c_str(), &st) != 0) {
                return false;
            }
            if (!S_ISLNK(st.st_mode)) {
                at = std::move(next);
                continue;
            }
            char target[PATH_MAX];
            const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
            if (++links > kMaxLinks || n <= 0 || static_cast<size_t>(n) >= sizeof target) {
                return false;
            }
            const std::string text(target, static_cast<size_t>(n));
            std::deque<std::string> more = NamesOf(text);
            names.insert(names.begin(), more.begin(), more.end());
            if (text.front() == '/') {
                at.clear();
            }
        }
        realRoot_ = at.empty() ? "/" : at;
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
    const int fd_;
    std::string realRoot_;
    std::unordered_set<std::string> seen_;
    std::vector<int> watches_;
    std::vector<std::pair<int, std::string>> above_;
};

struct SizeWatch::Impl {
    std::string dir; // the widgets folder, with a trailing '/'
    bool enabled;

    std::mutex m; // held for no file system call but reading the queue
    std::shared_ptr<Queue> queue;
    bool stale = false; // notices were lost or the mounts changed: start over before vouching
    uint64_t generation = 1;
    std::string realRoot;                 // where the last watches found the widgets folder
    std::unordered_set<std::string> done; // listed paths watched since the last change
    std::unordered_set<int> watches;
    std::unordered_map<int, std::vector<std::string>> above; // entries on the way down, per folder

    // What Now() answers while nothing is queued, for readers that take no lock: odd `sections`
    // while the lock is held, so that a reader who raced a section (one that may have taken in
    // a notice but not yet moved the generation) can tell and takes the lock instead.
    std::atomic<uint64_t> sections{0};
    std::atomic<int> queueFd{-1};
    std::atomic<uint64_t> vouched{0};

    // A mount or unmount anywhere can put other files under the watched paths without a notice,
    // and the kernel flags the mount table (POLLPRI) instead. The flag is taken off by the poll
    // that sees it, whichever thread makes it, so a poll that sees it counts the change in
    // `mountChanges` before it leaves, and polls in flight are counted per phase: the holder of
    // the lock moves to the other phase and waits for those of the old one to leave.
    FileHandle mounts{::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)};
    std::atomic<int> phase{0};
    std::atomic<int> polling[2] = {0, 0};
    std::atomic<uint64_t> mountChanges{0};
    uint64_t mountsSeen = 0;                // mount changes taken in
    std::atomic<uint64_t> vouchedMounts{0}; // `mountsSeen` as of `vouched`

    class Locked {
    public:
        explicit Locked(Impl& s) : s_(s), lock_(s.m) { s_.sections.fetch_add(1); }
        ~Locked() {
            s_.queueFd = s_.queue ? s_.queue->fd : -1;
            s_.vouchedMounts = s_.mountsSeen;
            s_.vouched = s_.Vouched();
            s_.sections.fetch_add(1);
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        Impl& s_;
        std::lock_guard<std::mutex> lock_;
    };

    uint64_t Vouched() const {
        return queue && queue->fd >= 0 && mounts && !stale ? generation : 0;
    }

    // One poll of the mount table and, when `queued` >= 0, of the notice queue. True when
    // neither has news and no other poll was in flight with it: then every change of the mounts
    // completed before the call is in `mountChanges`.
    bool Poll(int queued) {
        int in = phase.load();
        polling[in].fetch_add(1);
        while (phase.load() != in) { // the phase moved on before this poll was counted in it
            polling[in].fetch_sub(1);
            in = phase.load();
            polling[in].fetch_add(1);
        }
        pollfd p[2] = {{mounts.Get(), POLLPRI, 0}, {queued, POLLIN, 0}};
        const int r = ::poll(p, queued >= 0 ? 2 : 1, 0);
        if (r < 0 || (p[0].revents & (POLLPRI | POLLERR | POLLNVAL)) != 0) {
            mountChanges.fetch_add(1); // a failed poll may have taken the flag off unseen
        }
        const bool alone = polling[0].load() + polling[1].load() == 1;
        polling[in].fetch_sub(1);
        return r == 0 && alone;
    }

    // Under the lock: every change of the mounts completed before the call is in `mountChanges`
    // once this returns. Polls in flight end within a poll, and new ones count in the new phase.
    void PollMounts() {
        Poll(-1);
        const int old = phase.load();
        phase.store(1 - old);
        while (polling[old].load() != 0) {
            std::this_thread::yield();
        }
    }

    // Without the lock: true, with the answer, when nothing is queued, the mounts have not
    // changed and no section ran meanwhile. Asking an old queue's descriptor number, closed
    // since and given to something else, is harmless: the section that replaced that queue
    // moved `sections`.
    bool QuietNow(uint64_t& now) {
        const uint64_t before = sections;
        const int fd = queueFd;
        if ((before & 1) != 0 || fd < 0 || !Poll(fd) || mountChanges != vouchedMounts) {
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

    // Whatever happens to a watched folder itself matters; in a folder on the way to the
    // widgets folder, only what happens to the entry the way goes through.
    bool Matters(const inotify_event& event) const {
        const auto a = above.find(event.wd);
        if (a == above.end() || event.len == 0 || watches.count(event.wd) != 0) {
            return true;
        }
        const std::string_view name(event.name); // padded with NULs
        return std::find(a->second.begin(), a->second.end(), name) != a->second.end();
    }

    // Takes in the notices and mount changes told so far: any that matters moves the
    // generation.
    void Drain() {
        PollMounts();
        if (mountChanges != mountsSeen) {
            mountsSeen = mountChanges;
            stale = true; // what the paths lead to now is watched only once set again
            ++generation;
            done.clear();
        }
        if (!queue || queue->fd < 0) {
            return;
        }
        bool changed = false;
        bool moved = false;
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
                if (Matters(*event)) {
                    changed = true;
                    // An entry on the way: the widgets folder may be elsewhere now, and the
                    // watches on where it was are of no use.
                    moved = moved || (above.count(event->wd) != 0 && watches.count(event->wd) == 0);
                }
                if ((event->mask & IN_IGNORED) != 0) {
                    watches.erase(event->wd);
                    above.erase(event->wd);
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
        stale = stale || moved;
        if (changed || stale) {
            ++generation;
            done.clear();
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
        Covering covering(s.dir, queue->fd);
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
        if (!s.realRoot.empty() && s.realRoot != covering.RealRoot()) {
            // Moved with no notice, as after a rescan of a folder reached anew: start over so
            // that only where it is now is watched.
            s.stale = true;
            ++s.generation;
            continue;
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
