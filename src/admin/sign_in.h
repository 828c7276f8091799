#pragma once
// Who may use the admin page: the token, the sessions a browser gets for it, and the lock-out of
// an address that keeps guessing.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tovimo {

using AdminClock = std::chrono::steady_clock;

// `bytes` random bytes from the system, as lower-case hex.
std::string RandomHex(size_t bytes);

// True when the two texts are equal; the time taken depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The token in `file`: read when the file exists (mode narrowed to 0600), otherwise made from
// 256 random bits and written there with mode 0600. Throws Error when the file cannot be read or
// made, or holds fewer than 32 characters (128 bits as hex).
std::string LoadOrMakeToken(const std::filesystem::path& file);

// Browser sessions: random ids, each with its CSRF token, ended after `idle` without use. Only
// the newest `maxSessions` are kept. Thread-safe.
class Sessions {
public:
    explicit Sessions(std::chrono::seconds idle = std::chrono::hours(12), size_t maxSessions = 256)
        : idle_(idle), max_(maxSessions) {}
    struct Session {
        std::string id;
        std::string csrf;
    };
    Session Open(AdminClock::time_point now = AdminClock::now());
    // The live session of that id, its idle time restarted; nothing when unknown or expired.
    std::optional<Session> Find(std::string_view id,
                                AdminClock::time_point now = AdminClock::now());
    void Close(std::string_view id);
    size_t Count() const;

private:
    struct Entry {
        std::string csrf;
        AdminClock::time_point lastUse;
    };
    void DropExpired(AdminClock::time_point now); // under m_

    std::chrono::seconds idle_;
    size_t max_;
    mutable std::mutex m_;
    std::map<std::string, Entry, std::less<>> sessions_;
};

// Failed sign-ins per address: `limit` within `window` lock the address out for `lockTime`.
// Thread-safe; the table is bounded (the oldest addresses go first).
class Lockout {
public:
    explicit Lockout(int limit = 10, std::chrono::seconds window = std::chrono::seconds(60),
                     std::chrono::seconds lockTime = std::chrono::seconds(60),
                     size_t maxAddresses = 4096)
        : limit_(limit), window_(window), lockTime_(lockTime), max_(maxAddresses) {}
    bool Locked(const std::string& address, AdminClock::time_point now = AdminClock::now());
    // Counts a failure; true when this failure locks the address out (once per lock-out).
    bool Failed(const std::string& address, AdminClock::time_point now = AdminClock::now());

private:
    struct Entry {
        std::deque<AdminClock::time_point> failures; // within the window, at most `limit`
        AdminClock::time_point lockedUntil;
        AdminClock::time_point lastSeen;
    };
    int limit_;
    std::chrono::seconds window_;
    std::chrono::seconds lockTime_;
    size_t max_;
    std::mutex m_;
    std::map<std::string, Entry> entries_;
};

} // namespace tovimo
