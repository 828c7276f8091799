#pragma once
// The admin listener's handler: sign-in, the page's files and the JSON API, behind the checks a
// page that changes what a server publishes needs (Host allow-list, lock-out of guessing
// addresses, CSRF token and Origin for browser sessions, security headers on every answer).

#include "admin_link.h"
#include "handler.h"
#include "package_files.h"
#include "sign_in.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tovimo {

inline constexpr uint64_t kDefaultMaxUpload = uint64_t{256} << 20;

struct AdminHandlerOptions {
    std::string token;
    // Names and addresses a Host header may give (lower case, IPv6 without brackets).
    std::set<std::string> hosts;
    // Files served at "/<name>": the page's, from the resource.
    std::map<std::string, std::string> files;
    // The longest wait for a change: long, since an idle page pays a request (some 900 bytes
    // both ways) per period; a proxy in front needs a longer read timeout (the README's has).
    std::chrono::milliseconds longPoll{180000};
    std::chrono::milliseconds callDeadline{5000}; // for a change on the core's thread
    std::function<void(const std::string&)> log;  // lines for the journal; none: silent
    int lockoutLimit = 10; // failed sign-ins from one address within a minute that lock it out
    // Addresses of proxies whose "X-Forwarded-Proto: https" is believed: the page is then served
    // over https, and its cookie is marked Secure.
    std::set<std::string> proxies;
    // Where packages arrive and where removed ones go (beside it, on the same file system).
    std::filesystem::path widgetsDir;
    std::filesystem::path removedDir;
    uint64_t maxUpload = kDefaultMaxUpload; // the largest package an upload may bring
};

class AdminHandler final : public Handler {
public:
    AdminHandler(std::shared_ptr<AdminLink> link, AdminHandlerOptions options);
    void Admit(const Request& request, BodyPlan& plan, ResponseInfo& response) override;
    void Handle(const Request& request, ResponseInfo& response) override;
    void Failed(const std::exception_ptr& error, ResponseInfo& response) override;
    void Refused(ResponseInfo& response) override;
    void Close() override;

    Sessions& SessionTable() { return sessions_; }
    // A fresh one-time sign-in code: it signs one browser in at "/?code=CODE" within
    // `kSignInCodeLife`, and is spent then.
    std::string NewSignInCode();

private:
    // Who sent a request: by the token (a script), by a browser session, or nobody yet.
    struct Caller {
        bool bearer = false;
        std::optional<Sessions::Session> session;
        bool Known() const { return bearer || session.has_value(); }
    };
    class Upload;
    Caller Identify(const Request& request, bool countFailure);
    std::string Scheme(const Request& request) const;
    void CheckOrigin(const Request& request, std::string_view host) const;
    bool SpendCode(std::string_view code);
    void Route(const Request& request, const Caller& caller, std::string_view query,
               ResponseInfo& response);
    void Api(const Request& request, const Caller& caller, std::string_view name,
             std::string_view query, ResponseInfo& response);
    void SignIn(const Request& request, ResponseInfo& response);
    void SignInPage(int status, ResponseInfo& response, std::string_view message = {});
    void File(const std::string& name, ResponseInfo& response);
    void Widgets(const Request& request, std::string_view query, ResponseInfo& response);
    void Details(std::string_view query, ResponseInfo& response);
    void Compress(const Request& request, ResponseInfo& response);
    void Icon(std::string_view name, std::string_view query, ResponseInfo& response);
    void Change(std::function<void(Core&)> action, ResponseInfo& response);
    void CheckCsrf(const Request& request, const Caller& caller) const;
    // PUT and DELETE of /api/packages/<path>, decided from the head: an upload's body goes to
    // a staged file as it arrives, a removal has none.
    void AdmitPackage(const Request& request, const Caller& caller, BodyPlan& plan,
                      ResponseInfo& response);
    void RemovePackage(const Request& request, ResponseInfo& response);
    // Runs `action` on the core's thread and waits for it; throws AdminFailure when it could
    // not run or refused.
    void OnCore(std::function<void(Core&)> action);
    bool HostAllowed(std::string_view host) const;
    void CountFailure(const std::string& peer);

    std::shared_ptr<AdminLink> link_;
    AdminHandlerOptions options_;
    Sessions sessions_;
    Lockout lockout_;
    std::mutex codesMutex_;
    std::vector<std::pair<std::string, AdminClock::time_point>> codes_; // live codes, expiry
    UploadsUnderWay uploads_;
    const std::string iconPrefix_;

    // The rows of the last versions sent, a hash of each row's text by a hash of its path, so
    // that a page holding one of them is sent only the rows that changed.
    struct SentRows {
        uint64_t version = 0;
        std::vector<std::pair<uint64_t, uint64_t>> byPath; // sorted
    };
    static constexpr size_t kSentKept = 16; // 16 bytes a row each: 2.5 MB for 10,000 rows
    std::mutex sentLock_;
    std::atomic<size_t> lastRowsSize_{0}; // the size of the last whole list's rows, for room
    std::deque<std::shared_ptr<const SentRows>> sent_;
};

inline constexpr auto kSignInCodeLife = std::chrono::minutes(15);

// The host of a Host header or of an Origin's authority ("name", "name:port", "[v6]:port"),
// lower case, IPv6 without brackets.
std::string HostOf(std::string_view authority);

} // namespace tovimo
