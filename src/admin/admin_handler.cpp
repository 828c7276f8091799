#include "admin_handler.h"

#include "admin_shared.h"
#include "blank_reason.h"
#include "core.h"
#include "error.h"
#include "json.h"
#include "list_handler.h"
#include "picture.h"
#include "read_widget.h"
#include "widget_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <libdeflate.h>
#include <random>
#include <sys/stat.h>
#include <unordered_map>

namespace tovimo {

namespace {

constexpr const char* kCookie = "tovimo_admin";
constexpr const char* kJson = "application/json; charset=utf-8";
// While a scan runs the rows change at every package; a waiting page is answered a little after
// the first change, with whatever came with it, rather than once per package.
constexpr auto kGather = std::chrono::milliseconds(150);
constexpr auto kClientCheck = std::chrono::seconds(2);

std::optional<std::string> CookieValue(const Request& request, std::string_view name) {
    for (const auto& [field, value] : request.fields) {
        if (Lower(field) != "cookie") {
            continue;
        }
        std::string_view rest = value;
        while (!rest.empty()) {
            const size_t semi = rest.find(';');
            const std::string_view pair = Trim(rest.substr(0, semi));
            const size_t eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
                return std::string(pair.substr(eq + 1));
            }
            if (semi == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(semi + 1);
        }
    }
    return std::nullopt;
}

// The page's status beside the rows, without the closing brace.
std::string StatusJson(const AdminLink::Document& doc) {
    const AdminStatus& s = doc.status;
    int published = 0;
    for (const auto& row : doc.rows) {
        published += row.checked ? 1 : 0;
    }
    std::string out = "{\"version\": " + std::to_string(s.version);
    out += ", \"scanning\": ";
    out += s.scanning ? "true" : "false";
    out += ", \"progress\": {\"position\": " + std::to_string(s.position) +
           ", \"total\": " + std::to_string(s.total) + "}";
    out += ", \"status\": ";
    AppendJsonString(out, s.status);
    out += ", \"total\": " + std::to_string(doc.rows.size());
    out += ", \"published\": " + std::to_string(published);
    out += ", \"listUrl\": ";
    AppendJsonString(out, s.listUrl);
    out += ", \"folder\": ";
    AppendJsonString(out, s.folder);
    out += ", \"missing\": [";
    for (size_t i = 0; i < s.missing.size(); ++i) {
        out += i == 0 ? "" : ", ";
        AppendJsonString(out, s.missing[i]);
    }
    out += "]";
    return out;
}

// One row as the page gets it. `iconPrefix` makes the icon's version unique across starts of
// the program, since an image's cache key is only unique within one.
// `widgetsDir`: where the row's validator (for If-Match on a replacement) is read from the file.
void AppendRowJson(std::string& out, const Catalogue::ShownRow& row, std::string_view iconPrefix,
                   const std::filesystem::path& widgetsDir) {
    out += "{\"row\": " + std::to_string(row.row) + ", \"path\": ";
    AppendJsonString(out, WirePath(row.fileName));
    AppendPackageFields(out, row.title ? *row.title : std::string(), row.version, row.description,
                        row.checked);
    out += ", \"problem\": ";
    if (row.problem) {
        AppendJsonString(out, "cannot be published: " + *row.problem);
    } else if (row.blank && !row.title) {
        AppendJsonString(out, DescribeBlank(*row.blank));
    } else {
        out += "null";
    }
    out += ", \"validator\": ";
    AppendJsonString(out, PackageValidator(widgetsDir / WirePath(row.fileName)).value_or(""));
    out += ", \"icon\": ";
    out += row.hasIcon ? "true" : "false";
    if (row.hasIcon) {
        out += ", \"iconVersion\": \"";
        out += iconPrefix;
        out += std::to_string(row.iconKey);
        out += "\", \"iconWidth\": " + std::to_string(row.iconShape.width) +
               ", \"iconHeight\": " + std::to_string(row.iconShape.height);
    }
    out += "}";
}

void AppendRows(std::string& out, const std::vector<std::string_view>& rows) {
    bool first = true;
    for (const std::string_view row : rows) {
        out += first ? "\n" : ",\n";
        first = false;
        out += row;
    }
}

uint64_t HashOf(std::string_view text) {
    return std::hash<std::string_view>()(text);
}

// True when the request's Accept-Encoding takes gzip (and does not refuse it with q=0).
bool AcceptsGzip(const Request& request) {
    std::string_view rest = request.Field("Accept-Encoding").value_or("");
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view item = Trim(rest.substr(0, comma));
        const size_t semi = item.find(';');
        const std::string coding = Lower(Trim(item.substr(0, semi)));
        if (coding == "gzip") {
            if (semi == std::string_view::npos) {
                return true;
            }
            // "gzip;q=0" refuses it; any other weight takes it.
            std::string params = Lower(item.substr(semi + 1));
            params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
            if (params.rfind("q=", 0) != 0) {
                return true;
            }
            double q = 1;
            const auto r = std::from_chars(params.data() + 2, params.data() + params.size(), q);
            return r.ec != std::errc() || q > 0;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return false;
}

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// `text` as a gzip member; nothing when it cannot be made (the answer then goes uncompressed).
// Speed over ratio: the page waits for it, and even the fastest level takes a catalogue's JSON
// to a fifth or less. libdeflate does it in one call, about twice as fast as zlib's level 1.
std::optional<std::string> Gzip(std::string_view text) {
    thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
        libdeflate_alloc_compressor(1));
    if (!compressor) {
        return std::nullopt;
    }
    std::string out(libdeflate_gzip_compress_bound(compressor.get(), text.size()), '\0');
    const size_t size = libdeflate_gzip_compress(compressor.get(), text.data(), text.size(),
                                                 out.data(), out.size());
    if (size == 0) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// "2026-12-18T01:57:48Z"
std::string UtcText(const timespec& when) {
    std::tm tm{};
    const time_t seconds = when.tv_sec;
    if (gmtime_r(&seconds, &tm) == nullptr) {
        return std::string();
    }
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

std::string_view ContentTypeOf(std::string_view name) {
    const auto ends = [&](std::string_view suffix) {
        return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
    };
    if (ends(".html")) {
        return "text/html; charset=utf-8";
    }
    if (ends(".js")) {
        return "text/javascript; charset=utf-8";
    }
    if (ends(".css")) {
        return "text/css; charset=utf-8";
    }
    if (ends(".png")) {
        return "image/png";
    }
    if (ends(".svg")) {
        return "image/svg+xml";
    }
    return "application/octet-stream";
}

// The port of a Host header or an Origin's authority; the scheme's own when none is named.
std::string PortOf(std::string_view authority, std::string_view scheme) {
    size_t hostEnd = 0;
    if (!authority.empty() && authority.front() == '[') {
        hostEnd = authority.find(']');
        hostEnd = hostEnd == std::string_view::npos ? authority.size() : hostEnd + 1;
    } else if (authority.find(':') != authority.rfind(':')) {
        hostEnd = authority.size(); // a bare IPv6 address
    } else {
        hostEnd = std::min(authority.find(':'), authority.size());
    }
    if (hostEnd < authority.size() && authority[hostEnd] == ':') {
        return std::string(authority.substr(hostEnd + 1));
    }
    return scheme == "https" ? "443" : "80";
}

constexpr uint64_t kSignInBodyLimit = 4096; // the form: one token
constexpr size_t kMaxSignInCodes = 8;

} // namespace

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<std::string> FormValue(std::string_view form, std::string_view name) {
    while (!form.empty()) {
        const size_t amp = form.find('&');
        const std::string_view pair = form.substr(0, amp);
        const size_t eq = pair.find('=');
        if (PercentDecode(pair.substr(0, eq), true) == name) {
            return eq == std::string_view::npos ? std::string()
                                                : PercentDecode(pair.substr(eq + 1), true);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        form.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

void SetJson(ResponseInfo& response, int status, std::string body) {
    response.contentType = kJson;
    response.SetText(status, std::move(body));
}

void AddHeader(ResponseInfo& response, std::string name, std::string value) {
    response.headers.emplace_back(std::move(name), std::move(value));
}

std::string_view QueryOf(std::string_view target) {
    const size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string HostOf(std::string_view authority) {
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        return close == std::string_view::npos ? std::string()
                                               : Lower(authority.substr(1, close - 1));
    }
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos &&
        authority.find(':', colon + 1) != std::string_view::npos) {
        return Lower(authority); // a bare IPv6 address
    }
    return Lower(authority.substr(0, colon));
}

namespace {

// Different at every start, so that an icon address the browser keeps from an earlier run
// never names another image of this one.
std::string IconPrefix() {
    std::random_device random;
    const uint64_t value = (uint64_t{random()} << 32) ^ random();
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, value, 36);
    return std::string(text, r.ptr) + "-";
}

} // namespace

AdminHandler::AdminHandler(std::shared_ptr<AdminLink> link, AdminHandlerOptions options)
    : link_(std::move(link)), options_(std::move(options)), lockout_(options_.lockoutLimit),
      iconPrefix_(IconPrefix()) {}

void AdminHandler::Close() {
    link_->Close();
}

void AdminHandler::Refused(ResponseInfo& response) {
    const auto add = [&response](const char* name, const char* value) {
        for (const auto& header : response.headers) {
            if (header.first == name) {
                return; // set already (an icon's Cache-Control, or a second call)
            }
        }
        AddHeader(response, name, value);
    };
    add("Content-Security-Policy", "default-src 'self'");
    add("X-Frame-Options", "DENY");
    add("X-Content-Type-Options", "nosniff");
    add("Referrer-Policy", "no-referrer");
    add("Cache-Control", "no-store");
}

void AdminHandler::Failed(const std::exception_ptr& error, ResponseInfo& response) {
    int status = 500;
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const AdminFailure& e) {
        status = e.status;
        text = e.what();
    } catch (const BadPackagePath& e) {
        status = 400;
        text = std::string("not a package path: ") + e.what();
    } catch (const UploadTooLarge& e) {
        status = 413;
        text = std::string(e.what()) + "; the program's --max-upload option sets it";
    } catch (const NoSpaceForUpload& e) {
        status = 507;
        text = std::string(e.what()) + " (" + e.Reason() +
               "); nothing was kept: free space on the server, then upload it again";
    } catch (const PackageInTheWay& e) {
        status = 409;
        text = std::string(e.what()) + " (If-Match with its validator, or ?replace=1)";
    } catch (...) {
        const FailureText failure = DescribeFailure(error);
        text = failure.text;
        switch (failure.kind) {
        case FailureText::Kind::RowOutOfRange:
            status = 404;
            break;
        case FailureText::Kind::InvalidInteger:
            status = 400;
            break;
        case FailureText::Kind::CannotOpen:
        case FailureText::Kind::Other:
            status = 500;
            break;
        }
        if (failure.kind == FailureText::Kind::Other) {
            try {
                std::rethrow_exception(error);
            } catch (const Error& e) {
                if (!e.Reason().empty()) {
                    text += ": " + e.Reason(); // the system's own words, to act on
                }
            } catch (...) {
            }
        }
    }
    SetJson(response, status, JsonError(text));
    Refused(response);
}

bool AdminHandler::HostAllowed(std::string_view host) const {
    return !host.empty() && options_.hosts.count(std::string(host)) != 0;
}

void AdminHandler::CountFailure(const std::string& peer) {
    if (lockout_.Failed(peer) && options_.log) {
        options_.log("admin page: " + std::to_string(options_.lockoutLimit) +
                     " failed sign-ins from " + peer +
                     " within a minute; that address is refused for a minute");
    }
}

std::string AdminHandler::Scheme(const Request& request) const {
    // Only a proxy the admin named may say the browser reached it over https.
    if (options_.proxies.count(request.peer) != 0 &&
        Lower(Trim(request.Field("X-Forwarded-Proto").value_or(""))) == "https") {
        return "https";
    }
    return "http";
}

void AdminHandler::CheckOrigin(const Request& request, std::string_view host) const {
    if (Lower(Trim(request.Field("Sec-Fetch-Site").value_or(""))) == "cross-site") {
        throw AdminFailure(403, "a request from another site is refused");
    }
    const auto origin = request.Field("Origin");
    if (!origin) {
        return; // not sent by a browser's page
    }
    // The sign-in form's POST is a navigation, for which a browser sends "null" under this
    // server's Referrer-Policy: no-referrer; Sec-Fetch-Site tells another site's form. The
    // page's own calls carry their origin, which must be this page's: scheme, host and port.
    const std::string_view value = Trim(*origin);
    if (value == "null" && request.path == "/signin") {
        return;
    }
    const size_t sep = value.find("://");
    const std::string scheme = Scheme(request);
    const std::string_view authority =
        sep == std::string_view::npos ? std::string_view() : value.substr(sep + 3);
    const std::string_view hostField = Trim(request.Field("Host").value_or(""));
    if (sep == std::string_view::npos || Lower(value.substr(0, sep)) != scheme ||
        HostOf(authority) != host || PortOf(authority, scheme) != PortOf(hostField, scheme)) {
        throw AdminFailure(403, "a request from another site is refused");
    }
}

AdminHandler::Caller AdminHandler::Identify(const Request& request, bool countFailure) {
    Caller caller;
    if (const auto auth = request.Field("Authorization")) {
        const std::string_view value = Trim(*auth);
        if (value.size() < 7 || Lower(value.substr(0, 7)) != "bearer " ||
            !ConstantTimeEqual(Trim(value.substr(7)), options_.token)) {
            if (countFailure) {
                // Only a wrong token meets the lock-out: the right one always passes.
                if (const auto left = lockout_.Left(request.peer); left.count() > 0) {
                    throw AdminFailure(429, "too many failed sign-ins from this address; try "
                                            "again in " +
                                                std::to_string(left.count()) + " seconds");
                }
                CountFailure(request.peer);
            }
            throw AdminFailure(401, "wrong token");
        }
        caller.bearer = true;
    } else if (const auto id = CookieValue(request, kCookie)) {
        caller.session = sessions_.Find(*id);
    }
    return caller;
}

void AdminHandler::Admit(const Request& request, BodyPlan& plan, ResponseInfo& response) {
    // Everything that can refuse a request is decided here, from its head: a stranger's body is
    // never read, so a slow one holds no slot.
    const std::string host = HostOf(request.Field("Host").value_or(""));
    if (!HostAllowed(host)) {
        // A page on a foreign name reaching this address (DNS rebinding) gets nothing.
        throw AdminFailure(403, "this host name is not served here");
    }
    const bool post = EqualsNoCase(request.method, "POST");
    if (!EqualsNoCase(request.method, "GET") && !EqualsNoCase(request.method, "HEAD")) {
        CheckOrigin(request, host); // a change: POST, and PUT or DELETE of a package
    }
    const bool form = post && request.path == "/signin";
    const bool code = !post && request.path == "/" && FormValue(QueryOf(request.target), "code");
    if (form || code) {
        // Another site's page can make the admin's browser try to sign in (an image, a form):
        // such a try is refused before it counts, so it cannot lock the admin out.
        const std::string site = Lower(Trim(request.Field("Sec-Fetch-Site").value_or("")));
        if (!site.empty() && site != "same-origin" && site != "none") {
            SignInPage(403, response,
                       "A sign-in sent by another site's page is refused. Open this page "
                       "yourself and sign in here.");
        } else if (const auto left = lockout_.Left(request.peer); left.count() > 0) {
            SignInPage(429, response,
                       "Too many failed sign-ins from this address. Try again in " +
                           std::to_string(left.count()) + " seconds.");
        } else {
            plan.limit = std::min<uint64_t>(plan.limit, kSignInBodyLimit);
            return;
        }
        plan.kind = BodyPlan::Kind::Refuse;
        Refused(response);
        return;
    }
    const Caller caller = Identify(request, true);
    if (!caller.Known()) {
        if (request.path.rfind("/api/", 0) == 0) {
            throw AdminFailure(401, "sign in first");
        }
        plan.limit = 0; // a stranger sends no body but the sign-in form's
        return;
    }
    if (request.path.rfind(kPackagesPrefix, 0) == 0) {
        AdmitPackage(request, caller, plan, response);
    }
}

void AdminHandler::Handle(const Request& request, ResponseInfo& response) {
    const Caller caller = Identify(request, false); // Admit has counted and let it through
    Route(request, caller, QueryOf(request.target), response);
    Refused(response); // the security headers; Failed adds them to failures
    Compress(request, response);
}

void AdminHandler::Compress(const Request& request, ResponseInfo& response) {
    const std::string_view type = response.contentType;
    const bool text = type.rfind("text/", 0) == 0 || type.rfind("application/json", 0) == 0 ||
                      type.rfind("image/svg", 0) == 0;
    // Below a kilobyte the header costs about what compression saves.
    if (!text || response.body != ResponseInfo::Body::Text || response.Text().size() < 1024 ||
        !AcceptsGzip(request)) {
        return;
    }
    if (auto packed = Gzip(response.Text())) {
        response.SetText(response.status, std::move(*packed));
        AddHeader(response, "Content-Encoding", "gzip");
        AddHeader(response, "Vary", "Accept-Encoding");
    }
}

std::string AdminHandler::NewSignInCode() {
    std::string code = RandomHex(16);
    const auto now = AdminClock::now();
    std::lock_guard g(codesMutex_);
    std::erase_if(codes_, [&](const auto& c) { return c.second <= now; });
    if (codes_.size() >= kMaxSignInCodes) {
        codes_.erase(codes_.begin());
    }
    codes_.emplace_back(code, now + kSignInCodeLife);
    return code;
}

bool AdminHandler::SpendCode(std::string_view code) {
    const auto now = AdminClock::now();
    std::lock_guard g(codesMutex_);
    for (auto it = codes_.begin(); it != codes_.end(); ++it) {
        if (ConstantTimeEqual(code, it->first)) {
            const bool live = it->second > now;
            codes_.erase(it); // once only
            return live;
        }
    }
    return false;
}

void AdminHandler::Route(const Request& request, const Caller& caller, std::string_view query,
                         ResponseInfo& response) {
    const bool post = EqualsNoCase(request.method, "POST");
    const bool get = EqualsNoCase(request.method, "GET") || EqualsNoCase(request.method, "HEAD");
    const std::string& path = request.path;
    if (path == "/") {
        if (!get) {
            AddHeader(response, "Allow", "GET, HEAD");
            throw AdminFailure(405, "use GET");
        }
        if (const auto code = FormValue(query, "code")) {
            if (EqualsNoCase(request.method, "HEAD")) {
                SignInPage(200, response); // a look at the link (a preview) does not spend it
            } else if (SpendCode(*code)) {
                SignIn(request, response);
            } else {
                CountFailure(request.peer);
                SignInPage(401, response,
                           "This sign-in link has been used or is out of date. Type the token "
                           "into the form, or start the program again for a new link.");
            }
        } else if (FormValue(query, "token")) {
            // Not taken: the browser's history would keep the token.
            SignInPage(400, response,
                       "A token in the address is not taken, as the browser's history would "
                       "keep it. Type it into the form, or open the sign-in link the program "
                       "printed at start.");
        } else if (caller.Known()) {
            File("index.html", response);
        } else {
            SignInPage(200, response);
        }
        return;
    }
    if (path == "/signin") {
        if (!post) {
            AddHeader(response, "Allow", "POST");
            throw AdminFailure(405, "use POST");
        }
        const bool right =
            ConstantTimeEqual(FormValue(request.body, "token").value_or(""), options_.token);
        if (!right) {
            CountFailure(request.peer);
            SignInPage(401, response, "That token is not right.");
            return;
        }
        SignIn(request, response);
        return;
    }
    if (path.rfind("/api/", 0) == 0) {
        if (!caller.Known()) {
            throw AdminFailure(401, "sign in first");
        }
        Api(request, caller, std::string_view(path).substr(5), query, response);
        return;
    }
    // Browsers ask for this one of their own accord, the sign-in page's too.
    const std::string name = path == "/favicon.ico" ? "favicon.svg" : path.substr(1);
    if (name != "index.html" && name != "signin.html" && options_.files.count(name) != 0) {
        if (!get) {
            AddHeader(response, "Allow", "GET, HEAD");
            throw AdminFailure(405, "use GET");
        }
        File(name, response);
        return;
    }
    throw AdminFailure(404, "no such page");
}

void AdminHandler::SignIn(const Request& request, ResponseInfo& response) {
    const Sessions::Session session = sessions_.Open();
    // The answer to a form or a spent code moves the browser on: nothing it keeps holds a secret
    // that still works.
    AddHeader(response, "Location", "/");
    std::string cookie =
        std::string(kCookie) + "=" + session.id + "; Path=/; HttpOnly; SameSite=Strict";
    if (Scheme(request) == "https") {
        cookie += "; Secure";
    }
    AddHeader(response, "Set-Cookie", cookie);
    response.contentType = "text/plain; charset=utf-8";
    response.SetText(303, "Signed in\n");
}

void AdminHandler::SignInPage(int status, ResponseInfo& response, std::string_view message) {
    File("signin.html", response);
    response.status = status;
    if (message.empty()) {
        return;
    }
    // The reason goes into the page itself, so that it shows without a script.
    static constexpr std::string_view kSlot =
        "<p id=\"signin-error\" class=\"message\" role=\"alert\" hidden></p>";
    std::string page(response.Text());
    const size_t at = page.find(kSlot);
    if (at != std::string::npos) {
        std::string filled = "<p id=\"signin-error\" class=\"message\" role=\"alert\">";
        for (const char c : message) {
            filled += c == '<'   ? "&lt;"
                      : c == '>' ? "&gt;"
                      : c == '&' ? "&amp;"
                                 : std::string(1, c);
        }
        page.replace(at, kSlot.size(), filled + "</p>");
    }
    response.SetText(status, std::move(page));
}

void AdminHandler::File(const std::string& name, ResponseInfo& response) {
    const auto it = options_.files.find(name);
    if (it == options_.files.end()) {
        throw AdminFailure(404, "no such page");
    }
    response.contentType = ContentTypeOf(name);
    response.SetText(200, it->second);
}

void AdminHandler::Api(const Request& request, const Caller& caller, std::string_view name,
                       std::string_view query, ResponseInfo& response) {
    const bool post = EqualsNoCase(request.method, "POST");
    const bool get = EqualsNoCase(request.method, "GET") || EqualsNoCase(request.method, "HEAD");
    const bool isIcon = name.rfind("icon", 0) == 0 && (name.size() == 4 || name[4] == '/');
    const bool isGet = name == "session" || name == "widgets" || name == "widget" || isIcon;
    static const std::set<std::string_view> kChanges = {"signout",     "publish",      "unpublish",
                                                        "select-all",  "deselect-all", "refresh",
                                                        "signin-code", "forget"};
    const bool isChange = kChanges.count(name) != 0;
    if (request.path.rfind(kPackagesPrefix, 0) == 0) {
        RemovePackage(request, response); // AdmitPackage took the uploads and the guards
        return;
    }
    if (!isGet && !isChange) {
        throw AdminFailure(404, "no such call");
    }
    if (isGet && !get) {
        AddHeader(response, "Allow", "GET, HEAD");
        throw AdminFailure(405, "use GET");
    }
    if (isChange && !post) {
        AddHeader(response, "Allow", "POST");
        throw AdminFailure(405, "use POST");
    }
    if (isChange) {
        CheckCsrf(request, caller);
    }
    if (name == "session") {
        std::string body = "{\"csrf\": ";
        AppendJsonString(body, caller.session ? caller.session->csrf : std::string());
        SetJson(response, 200, body + "}");
    } else if (name == "signin-code") {
        // A new one-time link, for a browser elsewhere; the token itself never travels in one.
        const std::string code = NewSignInCode();
        std::string body = "{\"code\": ";
        AppendJsonString(body, code);
        body += ", \"link\": ";
        AppendJsonString(body, Scheme(request) + "://" +
                                   std::string(Trim(request.Field("Host").value_or(""))) +
                                   "/?code=" + code);
        SetJson(response, 200, body + "}");
    } else if (name == "signout") {
        if (caller.session) {
            sessions_.Close(caller.session->id);
        }
        AddHeader(response, "Set-Cookie",
                  std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        SetJson(response, 200, "{}");
    } else if (name == "widgets") {
        Widgets(request, query, response);
    } else if (name == "widget") {
        Details(query, response);
    } else if (isIcon) {
        Icon(name, query, response);
    } else if (name == "publish" || name == "unpublish") {
        const auto paths = JsonStringArray(request.body, "paths");
        if (!paths) {
            throw AdminFailure(400, "the body must be {\"paths\": [\"...\", ...]}");
        }
        const bool publish = name == "publish";
        // Each change answers once selected.txt holds it on disk; a failed write is a 500.
        Change(
            [wanted = *paths, publish](Core& core) {
                std::vector<std::string> found;
                for (const std::string& path : wanted) {
                    std::string problem;
                    const auto tickable = core.Widgets().Tickable(CataloguePath(path), &problem);
                    if (!tickable) {
                        throw AdminFailure(404, "unknown path: " + path); // nothing changed yet
                    }
                    if (!*tickable) {
                        throw AdminFailure(409, path + " cannot be published: " + problem);
                    }
                    found.push_back(CataloguePath(path));
                }
                core.SetTicksNow(found, publish);
            },
            response);
    } else if (name == "select-all" || name == "deselect-all") {
        Change([all = name == "select-all"](Core& core) { core.SetAllNow(all); }, response);
    } else if (name == "forget") {
        const auto lines = JsonStringArray(request.body, "paths");
        if (!lines) {
            throw AdminFailure(400, "the body must be {\"paths\": [\"...\", ...]}");
        }
        Change(
            [lines = *lines](Core& core) {
                for (const std::string& line : lines) {
                    const auto& missing = core.Missing();
                    if (std::find(missing.begin(), missing.end(), line) == missing.end()) {
                        throw AdminFailure(404, "no missing line of selected.txt is " + line);
                    }
                }
                core.ForgetNow(lines);
            },
            response);
    } else if (name == "refresh") {
        Change(
            [](Core& core) {
                if (!core.Refresh()) {
                    throw AdminFailure(409, "a scan is under way");
                }
            },
            response);
    }
}

void AdminHandler::CheckCsrf(const Request& request, const Caller& caller) const {
    if (!caller.session) {
        return; // a script with the token
    }
    // A browser session changes things only from the page's own script, which alone can read
    // the session's CSRF token.
    const auto sent = request.Field("X-CSRF-Token");
    if (!sent || !ConstantTimeEqual(Trim(*sent), caller.session->csrf)) {
        throw AdminFailure(403, "missing or wrong X-CSRF-Token header");
    }
}

void AdminHandler::Change(std::function<void(Core&)> action, ResponseInfo& response) {
    OnCore(std::move(action));
    SetJson(response, 200, "{}");
}

void AdminHandler::OnCore(std::function<void(Core&)> action) {
    // A refusal becomes data on the core's thread: no exception object crosses threads.
    auto refused = std::make_shared<std::pair<int, std::string>>(0, std::string());
    std::optional<std::string> failure;
    const auto result = link_->Call(
        [action = std::move(action), refused](Core& core) {
            try {
                action(core);
            } catch (const AdminFailure& e) {
                *refused = {e.status, e.what()};
            } catch (const Error& e) {
                // A write that failed: the caller learns the system's reason too.
                *refused = {500, e.Reason().empty() ? std::string(e.what())
                                                    : std::string(e.what()) + ": " + e.Reason()};
            }
        },
        AdminClock::now() + options_.callDeadline, failure);
    if (result == AdminLink::CallResult::Closed) {
        throw AdminFailure(503, "the program is stopping");
    }
    if (result == AdminLink::CallResult::TimedOut) {
        throw AdminFailure(503, "the program is busy; nothing changed, try again");
    }
    if (refused->first != 0) {
        throw AdminFailure(refused->first, refused->second);
    }
    if (failure) {
        throw AdminFailure(500, *failure);
    }
}

void AdminHandler::Widgets(const Request& request, std::string_view query, ResponseInfo& response) {
    auto doc = link_->Read();
    if (!doc) {
        throw AdminFailure(503, "the program is stopping");
    }
    std::optional<uint64_t> since;
    if (const auto text = FormValue(query, "since")) {
        uint64_t v = 0;
        const auto r = std::from_chars(text->data(), text->data() + text->size(), v);
        if (r.ec != std::errc() || r.ptr != text->data() + text->size()) {
            throw InvalidInteger(*text);
        }
        since = v;
        // "wait=0": a page coming back after a failure learns at once that it is connected.
        if (v == doc->status.version && FormValue(query, "wait") != "0") {
            // A page that went (reloaded, closed) gives its slot back within a few seconds,
            // not at the end of the wait.
            const auto deadline = AdminClock::now() + options_.longPoll;
            while (!link_->WaitForChange(v, std::min(deadline, AdminClock::now() + kClientCheck)) &&
                   AdminClock::now() < deadline && !(request.clientGone && request.clientGone())) {
            }
            link_->WaitForClose(std::min(deadline, AdminClock::now() + kGather));
            doc = link_->Read();
            if (!doc) {
                throw AdminFailure(503, "the program is stopping");
            }
        }
        if (v == doc->status.version) {
            // An idle page's answer: a few bytes, every long-poll period.
            SetJson(response, 200, "{\"version\": " + std::to_string(v) + ", \"unchanged\": true}");
            return;
        }
    }

    // Room for as much as the last whole list took, so that a large list is not copied again
    // and again as it grows.
    std::string rowsText;
    rowsText.reserve(
        std::max(doc->rows.size() * 220, lastRowsSize_.load(std::memory_order_relaxed)));
    std::vector<size_t> ends;
    ends.reserve(doc->rows.size());
    auto kept = std::make_shared<SentRows>();
    kept->version = doc->status.version;
    kept->byPath.reserve(doc->rows.size());
    for (const auto& row : doc->rows) {
        const size_t start = rowsText.size();
        AppendRowJson(rowsText, row, iconPrefix_, options_.widgetsDir);
        ends.push_back(rowsText.size());
        kept->byPath.emplace_back(HashOf(row.fileName),
                                  HashOf(std::string_view(rowsText).substr(start)));
    }
    lastRowsSize_.store(rowsText.size() + rowsText.size() / 16, std::memory_order_relaxed);
    std::sort(kept->byPath.begin(), kept->byPath.end());
    std::vector<std::string_view> all;
    all.reserve(ends.size());
    for (size_t i = 0, start = 0; i < ends.size(); start = ends[i++]) {
        all.push_back(std::string_view(rowsText).substr(start, ends[i] - start));
    }

    // A page that holds an earlier version gets the rows that changed since, unless rows went
    // away (a rescan): then the whole list, which a browser gets compressed.
    std::shared_ptr<const SentRows> before;
    {
        std::lock_guard g(sentLock_);
        for (const auto& old : sent_) {
            if (since && old->version == *since) {
                before = old;
            }
        }
        if (sent_.empty() || sent_.back()->version != kept->version) {
            sent_.push_back(kept);
            if (sent_.size() > kSentKept) {
                sent_.pop_front();
            }
        }
    }
    std::string out = StatusJson(*doc);
    if (before) {
        std::vector<std::string_view> changed;
        size_t matched = 0;
        for (size_t i = 0; i < doc->rows.size(); ++i) {
            const uint64_t path = HashOf(doc->rows[i].fileName);
            const auto it = std::lower_bound(before->byPath.begin(), before->byPath.end(),
                                             std::make_pair(path, uint64_t{0}));
            const bool known = it != before->byPath.end() && it->first == path;
            matched += known ? 1 : 0;
            if (!known || it->second != HashOf(all[i])) {
                changed.push_back(all[i]);
            }
        }
        if (matched == before->byPath.size()) {
            out += ", \"since\": " + std::to_string(*since) + ", \"changed\": [";
            AppendRows(out, changed);
            out += "]}";
            SetJson(response, 200, std::move(out));
            return;
        }
    }
    out += ", \"packages\": [";
    out.reserve(out.size() + rowsText.size() + 2 * all.size() + 2);
    AppendRows(out, all);
    out += "]}";
    SetJson(response, 200, std::move(out));
}

void AdminHandler::Details(std::string_view query, ResponseInfo& response) {
    const auto wanted = FormValue(query, "path");
    if (!wanted) {
        throw AdminFailure(400, "name the package: /api/widget?path=<its path>");
    }
    const auto doc = link_->Read();
    if (!doc) {
        throw AdminFailure(503, "the program is stopping");
    }
    const std::string fileName = CataloguePath(*wanted);
    const auto row = std::find_if(doc->rows.begin(), doc->rows.end(),
                                  [&](const auto& r) { return r.fileName == fileName; });
    const auto file = link_->PathOfFile(fileName);
    if (row == doc->rows.end() || !file) {
        throw AdminFailure(404, "unknown path: " + *wanted);
    }
    // As the widget list names it (see BuildWidgetList), on the address it advertises.
    const std::string id = SafeName(FileNameOnly(row->fileName));
    std::string out = "{\"path\": ";
    AppendJsonString(out, *wanted);
    out += ", \"published\": ";
    out += row->checked ? "true" : "false";
    out += ", \"list\": {\"id\": ";
    AppendJsonString(out, id);
    out += ", \"title\": ";
    AppendJsonString(out, row->title ? SafeName(*row->title) : id);
    out += ", \"download\": ";
    AppendJsonString(out, "http://" + doc->status.server + "/widgets/" + std::to_string(row->row) +
                              "/" + id + ".zip");
    out += "}";
    struct stat st {};
    const bool found = ::stat(file->c_str(), &st) == 0;
    const int error = errno;
    if (found && S_ISREG(st.st_mode)) {
        out += ", \"size\": " + std::to_string(st.st_size) + ", \"modified\": ";
        AppendJsonString(out, UtcText(st.st_mtim));
        out += ", \"fileError\": null";
    } else {
        out += ", \"size\": null, \"modified\": null, \"fileError\": ";
        AppendJsonString(out, found
                                  ? std::string("it is no longer a regular file")
                                  : "it cannot be read now (" + std::string(std::strerror(error)) +
                                        "); press Refresh to scan the folder again");
    }
    SetJson(response, 200, out + "}");
}

void AdminHandler::Icon(std::string_view name, std::string_view query, ResponseInfo& response) {
    SharedPicture icon;
    const auto version = FormValue(query, "v");
    if (name.size() > 5) {
        const std::string text(name.substr(5));
        int row = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), row);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
            throw InvalidInteger(text);
        }
        icon = link_->Icon(row);
    } else if (const auto path = FormValue(query, "path")) {
        bool known = false;
        icon = link_->IconOfFile(CataloguePath(*path), known);
        if (!known) {
            throw AdminFailure(404, "unknown path: " + *path);
        }
    }
    if (!icon) {
        throw AdminFailure(404, "no icon");
    }
    std::string png = EncodePng(*icon);
    if (png.empty()) {
        throw AdminFailure(500, "the icon cannot be written as PNG: out of memory");
    }
    response.contentType = "image/png";
    response.SetText(200, std::move(png));
    // A versioned address names one image for good: the browser keeps it and asks no more. A
    // version that is not the icon's now (a rescan read the package again) is answered with
    // the icon of now, but not kept under that address.
    if (version && *version == iconPrefix_ + std::to_string(icon->serial)) {
        AddHeader(response, "Cache-Control", "private, max-age=31536000, immutable");
    }
}

} // namespace tovimo
