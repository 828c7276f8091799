/*
 * Looks after the admin token, the browser sessions and the counting of failed sign-ins.
 * LoadOrMakeToken reads the token file or creates it with RandomHex. Sessions gives out random ids
 * but looks them up and stores them by SHA-256 hash. Open, Close and expiry raise changes_ and
 * call Save, which takes a copy of the state as text under m_, lets go of m_ and then writes the
 * file under saving_. KeepIn empties the table before loading, so it belongs before the first
 * Open. Lockout shares nothing with the sessions and lives in memory only.
 */
#include "sign_in.h"

#include "error.h"
#include "file_handle.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovimo {

namespace {

// Written as 64 hex characters, so a token made here passes the minimum length below when it is
// read back.
constexpr size_t kTokenBytes = 32;    // 256 bits
constexpr size_t kMinTokenChars = 32; // 128 bits as hex
constexpr size_t kMaxTokenFile = 4096;

std::string Trimmed(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back())) {
        text.pop_back();
    }
    size_t start = 0;
    while (start < text.size() && blank(text[start])) {
        ++start;
    }
    return text.substr(start);
}

// Drops the entry of `table` whose `when` is the earliest.
template <class Map, class Entry, class Time> void EraseOldest(Map& table, Time Entry::*when) {
    // A linear scan; among equal times the first in map order goes. The member pointer lets
    // Sessions choose by lastUse and Lockout by lastSeen.
    const auto oldest =
        std::min_element(table.begin(), table.end(), [&](const auto& a, const auto& b) {
            return a.second.*when < b.second.*when;
        });
    // An empty table gives end(), which must not be passed to erase.
    if (oldest != table.end()) {
        table.erase(oldest);
    }
}

// Reads errno, so call it before any other system call can overwrite the reason.
std::string SystemReason() {
    return std::strerror(errno);
}

constexpr std::string_view kSessionsHeader = "tovimo-admin-sessions 1";
// Ample for the default table: a line takes about 141 bytes (64 + 64 hex characters, ten digits,
// two spaces, a newline), so 256 sessions need some 36 KB.
constexpr size_t kMaxSessionsFile = 1 << 20;

// Reads at most `limit` bytes of the open file `fd`; false (errno set) when a read fails.
bool ReadUpTo(int fd, size_t limit, std::string& text) {
    text.assign(limit, '\0');
    size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // `text` still has its full zero-filled length here, so callers may use it only after
        // true.
        if (n < 0) {
            return false;
        }
        // A read may return less than asked, so `got` adds the pieces up until end of file (0) or
        // a full buffer.
        if (n == 0 || (got += static_cast<size_t>(n)) == text.size()) {
            break;
        }
    }
    text.resize(got);
    return true;
}

// Reads a small file whole; false (errno set) when it cannot be opened or read.
bool ReadSmallFile(const std::string& name, size_t limit, std::string& text) {
    // O_NONBLOCK keeps the open from waiting when the name turns out to be a pipe; O_NOFOLLOW
    // refuses a link as the last part of the name.
    FileHandle file(
        ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    return file && ReadUpTo(file.Get(), limit, text);
}

// Writes `text` beside `file` and puts it in its place in one step: a crash leaves the old file
// or the new one, never half of one. "" when done, else why not.
std::string ReplaceFile(const std::filesystem::path& file, std::string_view text) {
    const std::string name = file.string();
    const std::string temp = name + ".new";
    ::unlink(temp.c_str()); // one left by a crash; O_EXCL below refuses anything planted
    FileHandle out(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) {
        return SystemReason();
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(out.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as a failure too, since `done` would not move and the loop would never end.
        if (n <= 0) {
            const std::string reason = n < 0 ? SystemReason() : "nothing written";
            ::unlink(temp.c_str());
            return reason;
        }
        done += static_cast<size_t>(n);
    }
    // The order matters: the data must be on disk before the rename, or a crash could leave the
    // final name on a file whose content was never stored.
    if (::fsync(out.Get()) != 0 || ::rename(temp.c_str(), name.c_str()) != 0) {
        // Taken before unlink, which may change errno.
        const std::string reason = SystemReason();
        ::unlink(temp.c_str());
        return reason;
    }
    return {};
}

// Exact length and lower case only, the form RandomHex and Sha256Hex produce.
bool IsHex(std::string_view text, size_t size) {
    return text.size() == size &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

} // namespace

std::string RandomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from
        // `got` until the buffer is full.
        const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Error("No random bytes from the system: " + SystemReason());
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (const char c : raw) {
        // Unsigned first: a negative char would shift to a negative index into kDigits. The byte
        // 0xa7 gives 'a' (10), then '7'.
        const auto b = static_cast<unsigned char>(c);
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 15]);
    }
    return hex;
}

std::string Sha256Hex(std::string_view text) {
    const QByteArray digest =
        QCryptographicHash::hash(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())),
                                 QCryptographicHash::Sha256);
    return digest.toHex().toStdString();
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    const size_t n = std::max(a.size(), b.size());
    // The shorter text is compared as if padded with zeros, so the lengths must count as a
    // difference of their own; otherwise "a" would equal "a" followed by a zero byte.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        // OR never clears a bit, so one differing byte anywhere leaves `diff` non-zero, and the
        // loop needs no early exit that would show where the texts part.
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

std::string LoadOrMakeToken(const std::filesystem::path& file, std::string* warning) {
    const std::string name = file.string();
    // O_NOFOLLOW: a link planted in the folder must not point the token elsewhere.
    FileHandle existing(
        ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    // Only a missing file leads to a new token. Any other failure throws, so a token that exists
    // but cannot be opened is not replaced.
    if (!existing && errno != ENOENT) {
        throw Error("Cannot read the admin token file \"" + name + "\": " + SystemReason());
    }
    if (existing) {
        struct stat st {};
        // Checks the open descriptor, not the name, so the file examined is the one that is read
        // below. Pipes and devices, which O_NONBLOCK let us open without waiting, are turned away
        // here.
        if (::fstat(existing.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            throw Error("The admin token file \"" + name + "\" is not a regular file");
        }
        // Any right for group or others counts: mode 0644 leaves 044 under the mask, mode 0600
        // leaves 0.
        if ((st.st_mode & 077) != 0) {
            // Others must not read it. It may have been read already: only a new token helps.
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            if (::fchmod(existing.Get(), 0600) != 0) {
                throw Error("The admin token file \"" + name + "\" can be read by other users " +
                            "(mode " + mode + ") and cannot be made private: " + SystemReason() +
                            "; make it mode 0600 or delete it to make a new one");
            }
            if (warning != nullptr) {
                *warning = "The admin token file \"" + name + "\" could be read by other users " +
                           "(mode " + mode + "); it is now private (mode 0600). Delete it and " +
                           "restart to make a new token if someone may have read it.";
            }
        }
        std::string text;
        if (!ReadUpTo(existing.Get(), kMaxTokenFile, text)) {
            throw Error("Cannot read the admin token file \"" + name + "\": " + SystemReason());
        }
        // A file edited by hand may end in a newline or blanks; these are not part of the token.
        // Blanks inside it are refused, as the text would then be more than one word.
        text = Trimmed(text);
        if (text.size() < kMinTokenChars || text.find_first_of(" \t\r\n") != std::string::npos) {
            throw Error("The admin token file \"" + name +
                        "\" holds no token of at least 32 characters; delete it to make a new one");
        }
        return text;
    }
    const std::string token = RandomHex(kTokenBytes);
    // O_EXCL makes this fail if the file has appeared since the first open, so a token written
    // meanwhile by another process is not overwritten. The mode is set at creation, leaving no
    // moment when others could open it.
    FileHandle made(
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!made) {
        throw Error("Cannot make the admin token file \"" + name + "\": " + SystemReason());
    }
    const std::string line = token + "\n";
    const bool written =
        ::write(made.Get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
        ::fsync(made.Get()) == 0;
    if (!written) {
        // Saved before unlink can change errno.
        const std::string reason = SystemReason();
        ::unlink(name.c_str()); // a half-written token would be read back at the next start
        throw Error("Cannot write the admin token file \"" + name + "\": " + reason);
    }
    return token;
}

void Sessions::KeepIn(std::filesystem::path file, std::string key, Warn warn) {
    std::unique_lock lock(m_);
    file_ = std::move(file);
    key_ = std::move(key);
    warn_ = std::move(warn);
    // Sessions opened before this call are forgotten; from here on the file decides.
    sessions_.clear();
    std::string text;
    if (!ReadSmallFile(file_.string(), kMaxSessionsFile, text)) {
        // A missing file is the normal first start and stays silent. The warning is given with m_
        // held, so `warn` must not call back into this object.
        if (errno != ENOENT && warn_) {
            warn_("Cannot read the admin sessions file \"" + file_.string() +
                  "\": " + SystemReason() + "; everyone signs in again");
        }
        return;
    }
    // The header, the key, then one line per session: hash of the id, CSRF token, last use.
    std::string_view rest = text;
    // Takes the next line off `rest`, without its newline. A last line lacking one is still
    // returned, and an exhausted text yields empty lines, so a file cut short simply fails the
    // comparisons below.
    const auto line = [&rest]() {
        const size_t end = rest.find('\n');
        const std::string_view l = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        return l;
    };
    // The second line is read only when the header matched. On a mismatch the table stays empty
    // and Save below replaces the old content.
    if (line() != kSessionsHeader || line() != "key " + key_) {
        ++changes_; // another token's sessions (or none readable): they end here
    } else {
        while (!rest.empty()) {
            const std::string_view l = line();
            // `a` and `b` are the two spaces that part the three fields. A line without both is
            // skipped alone; the rest still load.
            const size_t a = l.find(' ');
            const size_t b = a == std::string_view::npos ? a : l.find(' ', a + 1);
            if (b == std::string_view::npos) {
                continue;
            }
            long long seconds = 0;
            const std::string_view when = l.substr(b + 1);
            const auto r = std::from_chars(when.data(), when.data() + when.size(), seconds);
            // The number must fill its field to the end, so "12x" is refused. Both hex fields are
            // 64 long because a SHA-256 hash and the CSRF token are each 32 bytes.
            if (r.ec != std::errc() || r.ptr != when.data() + when.size() ||
                !IsHex(l.substr(0, a), 64) || !IsHex(l.substr(a + 1, b - a - 1), 64) ||
                sessions_.size() >= max_) {
                continue;
            }
            const SessionClock::time_point used{std::chrono::seconds(seconds)};
            sessions_[std::string(l.substr(0, a))] =
                Entry{std::string(l.substr(a + 1, b - a - 1)), used, used};
        }
    }
    // Drops the sessions that ran out while the process was down, then writes back only what was
    // accepted.
    DropExpired(SessionClock::now());
    Save(lock);
}

Sessions::Session Sessions::Open(SessionClock::time_point now) {
    // Made before locking, so waiting for random bytes, or a throw, neither holds m_ nor changes
    // the table.
    Session s{RandomHex(32), RandomHex(32)};
    std::unique_lock lock(m_);
    // Expired entries go first, so a live session is pushed out only when live ones alone fill the
    // table.
    DropExpired(now);
    while (sessions_.size() >= max_) {
        EraseOldest(sessions_, &Entry::lastUse);
    }
    // Only the hash is kept; the id itself exists just in the returned Session and cannot be
    // recovered from the table or the file.
    sessions_[Sha256Hex(s.id)] = Entry{s.csrf, now, now};
    ++changes_;
    Save(lock);
    return s;
}

std::optional<Sessions::Session> Sessions::Find(std::string_view id, SessionClock::time_point now) {
    const std::string hash = Sha256Hex(id);
    std::unique_lock lock(m_);
    const auto it = sessions_.find(hash);
    if (it == sessions_.end()) {
        return std::nullopt;
    }
    // Checked on each lookup, since no timer removes old sessions. One idle for exactly idle_ has
    // already ended.
    if (now - it->second.lastUse >= idle_) {
        sessions_.erase(it);
        ++changes_;
        Save(lock);
        return std::nullopt;
    }
    it->second.lastUse = now;
    // Copied before Save, which may let go of m_; after that another thread may erase the entry
    // and `it` must not be used.
    Session found{std::string(id), it->second.csrf};
    // The file follows use coarsely: an idle time of hours needs no second's precision.
    if (now - it->second.savedUse >= idle_ / 16) {
        it->second.savedUse = now;
        ++changes_;
        Save(lock);
    }
    return found;
}

void Sessions::Close(std::string_view id) {
    const std::string hash = Sha256Hex(id);
    std::unique_lock lock(m_);
    // An unknown id changes nothing and costs no write.
    if (const auto it = sessions_.find(hash); it != sessions_.end()) {
        sessions_.erase(it);
        ++changes_;
        Save(lock);
    }
}

size_t Sessions::Count() const {
    std::lock_guard g(m_);
    return sessions_.size();
}

void Sessions::DropExpired(SessionClock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second.lastUse >= idle_) {
            // erase returns the next entry; the erased iterator must not be advanced.
            it = sessions_.erase(it);
            ++changes_;
        } else {
            ++it;
        }
    }
}

// The format KeepIn parses, so the two must change together. key_ may hold no newline, as the line
// read back would then never match.
std::string Sessions::Text() const {
    std::string text(kSessionsHeader);
    text += "\nkey " + key_ + "\n";
    for (const auto& [hash, entry] : sessions_) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(entry.lastUse.time_since_epoch());
        text += hash + " " + entry.csrf + " " + std::to_string(seconds.count()) + "\n";
    }
    return text;
}

// Call it last: m_ is free on return when a file is kept, so the caller may no longer touch the
// table.
void Sessions::Save(std::unique_lock<std::mutex>& lock) {
    if (file_.empty()) {
        return;
    }
    // Everything the write needs is copied under m_, so slow disk work does not hold up other
    // lookups.
    const uint64_t changes = changes_;
    const std::string text = Text();
    const std::filesystem::path file = file_;
    const Warn warn = warn_;
    lock.unlock();
    std::lock_guard g(saving_);
    // Writers may arrive out of order: if change 6 was written first, the writer holding change 5
    // stops here instead of putting older content back. While saved_ is 0 nothing is skipped, so
    // KeepIn's first write happens even with no change counted.
    if (changes <= saved_ && saved_ != 0) {
        return; // a later state is in the file already
    }
    const std::string reason = ReplaceFile(file, text);
    if (!reason.empty()) {
        if (warn) {
            warn("Cannot write the admin sessions file \"" + file.string() + "\": " + reason +
                 "; sessions will not outlast a restart");
        }
        return;
    }
    // Moved only after success, so a failed write does not make a waiting writer skip its own.
    saved_ = changes;
}

bool Lockout::Locked(const std::string& address, AdminClock::time_point now) {
    std::lock_guard g(m_);
    const auto it = entries_.find(address);
    return it != entries_.end() && now < it->second.lockedUntil;
}

std::chrono::seconds Lockout::Left(const std::string& address, AdminClock::time_point now) {
    std::lock_guard g(m_);
    const auto it = entries_.find(address);
    if (it == entries_.end() || now >= it->second.lockedUntil) {
        return std::chrono::seconds(0);
    }
    // Rounded up, so 0.2 seconds left is told as 1 and zero is kept for addresses that are not
    // locked out.
    return std::chrono::ceil<std::chrono::seconds>(it->second.lockedUntil - now);
}

bool Lockout::Failed(const std::string& address, AdminClock::time_point now) {
    std::lock_guard g(m_);
    auto it = entries_.find(address);
    if (it == entries_.end()) {
        // Room is made only for a new address; one already in the table never pushes another out.
        if (entries_.size() >= max_) {
            EraseOldest(entries_, &Entry::lastSeen);
        }
        it = entries_.emplace(address, Entry{}).first;
    }
    Entry& e = it->second;
    e.lastSeen = now;
    // Tries during a lock-out do not lengthen it or count towards the next, but lastSeen has
    // moved, so the entry is not the first to be evicted.
    if (now < e.lockedUntil) {
        return false; // already locked out: told once
    }
    // A sliding window: times are appended in order, so the oldest is in front. With 60 seconds, a
    // failure at 0 no longer counts at 60.
    while (!e.failures.empty() && now - e.failures.front() >= window_) {
        e.failures.pop_front();
    }
    e.failures.push_back(now);
    if (static_cast<int>(e.failures.size()) < limit_) {
        return false;
    }
    // With a limit of 10 the tenth failure in the window locks. Clearing the list means that ten
    // new ones are needed after the lock ends.
    e.failures.clear();
    e.lockedUntil = now + lockTime_;
    return true;
}

} // namespace tovimo
