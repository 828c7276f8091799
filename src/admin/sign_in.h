#pragma once
// Who may use the admin page: the token, the sessions a browser gets for it, and the lock-out of
// an address that keeps guessing.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tovimo {

using AdminClock = std::chrono::steady_clock;
// Sessions outlive the process, so their times are the wall clock's.
using SessionClock = std::chrono::system_clock;

// `bytes` random bytes from the system, as lower-case hex.
std::string RandomHex(size_t bytes);

// True when the two texts are equal; the time taken depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// SHA-256 of `text`, as lower-case hex.
std::string Sha256Hex(std::string_view text);

// The token in `file`: read when the file exists, otherwise made from 256 random bits and written
// there with mode 0600. A file that others could read is made private (0600) and `warning` says
// so. Throws Error when the file cannot be read or made, or holds fewer than 32 characters (128
// bits as hex).
std::string LoadOrMakeToken(const std::filesystem::path& file, std::string* warning = nullptr);

// Browser sessions: random ids, each with its CSRF token, ended after `idle` without use. Only
// the newest `maxSessions` are kept. Thread-safe.
class Sessions {
public:
    using Warn = std::function<void(const std::string&)>;
    explicit Sessions(std::chrono::seconds idle = std::chrono::hours(12), size_t maxSessions = 256)
        : idle_(idle), max_(maxSessions) {}
    struct Session {
        std::string id;
        std::string csrf;
    };
    // From now on the sessions are kept in `file` (mode 0600, replaced whole), which holds only
    // hashes of their ids; those it holds already are taken up unless they were made for another
    // `key` (a hash of another token). `warn` hears of a file that cannot be read or written.
    void KeepIn(std::filesystem::path file, std::string key, Warn warn = {});
    Session Open(SessionClock::time_point now = SessionClock::now());
    // The live session of that id, its idle time restarted; nothing when unknown or expired.
    std::optional<Session> Find(std::string_view id,
                                SessionClock::time_point now = SessionClock::now());
    void Close(std::string_view id);
    size_t Count() const;

private:
    struct Entry {
        std::string csrf;
        SessionClock::time_point lastUse;
        SessionClock::time_point savedUse; // lastUse as the file has it
    };
    void DropExpired(SessionClock::time_point now); // under m_
    std::string Text() const;                       // under m_: the file's content
    void Save(std::unique_lock<std::mutex>& lock);  // lets go of m_ before the file is written

    std::chrono::seconds idle_;
    size_t max_;
    mutable std::mutex m_;
    std::map<std::string, Entry, std::less<>> sessions_; // by the hash of the id
    std::filesystem::path file_;                         // none: not kept
    std::string key_;
    Warn warn_;
    uint64_t changes_ = 0; // under m_
    std::mutex saving_;    // one writer of the file at a time
    uint64_t saved_ = 0;   // under saving_: the changes the file holds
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
    // How long the address stays locked out; zero when it is not.
    std::chrono::seconds Left(const std::string& address,
                              AdminClock::time_point now = AdminClock::now());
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
