#include "sign_in.h"

#include "error.h"
#include "file_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovimo {

namespace {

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
template <class Map, class Entry>
void EraseOldest(Map& table, AdminClock::time_point Entry::*when) {
    const auto oldest =
        std::min_element(table.begin(), table.end(), [&](const auto& a, const auto& b) {
            return a.second.*when < b.second.*when;
        });
    if (oldest != table.end()) {
        table.erase(oldest);
    }
}

std::string SystemReason() {
    return std::strerror(errno);
}

} // namespace

std::string RandomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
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
        const auto b = static_cast<unsigned char>(c);
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 15]);
    }
    return hex;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    const size_t n = std::max(a.size(), b.size());
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

std::string LoadOrMakeToken(const std::filesystem::path& file) {
    const std::string name = file.string();
    // O_NOFOLLOW: a link planted in the folder must not point the token elsewhere.
    FileHandle existing(
        ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!existing && errno != ENOENT) {
        throw Error("Cannot read the admin token file \"" + name + "\": " + SystemReason());
    }
    if (existing) {
        struct stat st {};
        if (::fstat(existing.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            throw Error("The admin token file \"" + name + "\" is not a regular file");
        }
        if ((st.st_mode & 077) != 0) {
            ::fchmod(existing.Get(), 0600); // others must not read it
        }
        std::string text(kMaxTokenFile, '\0');
        size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(existing.Get(), text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw Error("Cannot read the admin token file \"" + name + "\": " + SystemReason());
            }
            if (n == 0 || (got += static_cast<size_t>(n)) == text.size()) {
                break;
            }
        }
        text.resize(got);
        text = Trimmed(text);
        if (text.size() < kMinTokenChars || text.find_first_of(" \t\r\n") != std::string::npos) {
            throw Error("The admin token file \"" + name +
                        "\" holds no token of at least 32 characters; delete it to make a new one");
        }
        return text;
    }
    const std::string token = RandomHex(kTokenBytes);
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
        const std::string reason = SystemReason();
        ::unlink(name.c_str()); // a half-written token would be read back at the next start
        throw Error("Cannot write the admin token file \"" + name + "\": " + reason);
    }
    return token;
}

Sessions::Session Sessions::Open(AdminClock::time_point now) {
    Session s{RandomHex(32), RandomHex(32)};
    std::lock_guard g(m_);
    DropExpired(now);
    while (sessions_.size() >= max_) {
        EraseOldest(sessions_, &Entry::lastUse);
    }
    sessions_[s.id] = Entry{s.csrf, now};
    return s;
}

std::optional<Sessions::Session> Sessions::Find(std::string_view id, AdminClock::time_point now) {
    std::lock_guard g(m_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        return std::nullopt;
    }
    if (now - it->second.lastUse >= idle_) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.lastUse = now;
    return Session{it->first, it->second.csrf};
}

void Sessions::Close(std::string_view id) {
    std::lock_guard g(m_);
    if (const auto it = sessions_.find(id); it != sessions_.end()) {
        sessions_.erase(it);
    }
}

size_t Sessions::Count() const {
    std::lock_guard g(m_);
    return sessions_.size();
}

void Sessions::DropExpired(AdminClock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        it = now - it->second.lastUse >= idle_ ? sessions_.erase(it) : std::next(it);
    }
}

bool Lockout::Locked(const std::string& address, AdminClock::time_point now) {
    std::lock_guard g(m_);
    const auto it = entries_.find(address);
    return it != entries_.end() && now < it->second.lockedUntil;
}

bool Lockout::Failed(const std::string& address, AdminClock::time_point now) {
    std::lock_guard g(m_);
    auto it = entries_.find(address);
    if (it == entries_.end()) {
        if (entries_.size() >= max_) {
            EraseOldest(entries_, &Entry::lastSeen);
        }
        it = entries_.emplace(address, Entry{}).first;
    }
    Entry& e = it->second;
    e.lastSeen = now;
    if (now < e.lockedUntil) {
        return false; // already locked out: told once
    }
    while (!e.failures.empty() && now - e.failures.front() >= window_) {
        e.failures.pop_front();
    }
    e.failures.push_back(now);
    if (static_cast<int>(e.failures.size()) < limit_) {
        return false;
    }
    e.failures.clear();
    e.lockedUntil = now + lockTime_;
    return true;
}

} // namespace tovimo
