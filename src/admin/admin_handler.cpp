#include "admin_handler.h"

#include "blank_reason.h"
#include "core.h"
#include "error.h"
#include "json.h"
#include "list_handler.h"
#include "picture.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <unordered_map>

namespace tovimo {

namespace {

constexpr const char* kCookie = "tovimo_admin";
constexpr const char* kJson = "application/json; charset=utf-8";
// While a scan runs the rows change at every package; a waiting page is answered a little after
// the first change, with whatever came with it, rather than once per package.
constexpr auto kGather = std::chrono::milliseconds(150);

// A failure with the status it is answered with.
class AdminFailure : public Error {
public:
    AdminFailure(int code, const std::string& message) : Error(message), status(code) {}
    int status;
};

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

// The first value of `name` in "a=1&b=2".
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

// Paths on the wire have '/' between folders; the catalogue keeps the selection file's '\'.
std::string WirePath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}
std::string CataloguePath(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

void SetJson(ResponseInfo& response, int status, std::string body) {
    response.contentType = kJson;
    response.SetText(status, std::move(body));
}

void AddHeader(ResponseInfo& response, std::string name, std::string value) {
    response.headers.emplace_back(std::move(name), std::move(value));
}

std::string WidgetsJson(const AdminLink::Document& doc) {
    const AdminStatus& s = doc.status;
    std::string out;
    out.reserve(256 + doc.rows.size() * 200);
    out += "{\"version\": " + std::to_string(s.version);
    out += ", \"scanning\": ";
    out += s.scanning ? "true" : "false";
    out += ", \"progress\": {\"position\": " + std::to_string(s.position) +
           ", \"total\": " + std::to_string(s.total) + "}";
    out += ", \"status\": ";
    AppendJsonString(out, s.status);
    out += ", \"total\": " + std::to_string(doc.rows.size());
    int published = 0;
    for (const auto& row : doc.rows) {
        published += row.checked ? 1 : 0;
    }
    out += ", \"published\": " + std::to_string(published);
    out += ", \"listUrl\": ";
    AppendJsonString(out, s.listUrl);
    out += ", \"packages\": [";
    bool first = true;
    for (const auto& row : doc.rows) {
        out += first ? "\n" : ",\n";
        first = false;
        out += "{\"row\": " + std::to_string(row.row) + ", \"path\": ";
        AppendJsonString(out, WirePath(row.fileName));
        out += ", \"title\": ";
        AppendJsonString(out, row.title ? *row.title : std::string());
        out += ", \"version\": ";
        AppendJsonString(out, row.version);
        out += ", \"description\": ";
        AppendJsonString(out, row.description);
        out += ", \"published\": ";
        out += row.checked ? "true" : "false";
        out += ", \"problem\": ";
        if (row.blank && !row.title) {
            AppendJsonString(out, DescribeBlank(*row.blank));
        } else {
            out += "null";
        }
        out += ", \"icon\": ";
        out += row.hasIcon ? "true" : "false";
        out += "}";
    }
    out += "]}";
    return out;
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

} // namespace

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

// Who sent a request: by the token (a script), by a browser session, or nobody yet.
struct AdminHandler::Caller {
    bool bearer = false;
    std::optional<Sessions::Session> session;
    bool Known() const { return bearer || session.has_value(); }
};

AdminHandler::AdminHandler(std::shared_ptr<AdminLink> link, AdminHandlerOptions options)
    : link_(std::move(link)), options_(std::move(options)), lockout_(options_.lockoutLimit) {}

void AdminHandler::Close() {
    link_->Close();
}

void AdminHandler::Refused(ResponseInfo& response) {
    for (const auto& header : response.headers) {
        if (header.first == "Content-Security-Policy") {
            return; // added already
        }
    }
    AddHeader(response, "Content-Security-Policy", "default-src 'self'");
    AddHeader(response, "X-Frame-Options", "DENY");
    AddHeader(response, "X-Content-Type-Options", "nosniff");
    AddHeader(response, "Referrer-Policy", "no-referrer");
    AddHeader(response, "Cache-Control", "no-store");
}

void AdminHandler::Failed(const std::exception_ptr& error, ResponseInfo& response) {
    int status = 500;
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const AdminFailure& e) {
        status = e.status;
        text = e.what();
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

void AdminHandler::Handle(const Request& request, ResponseInfo& response) {
    const std::string host = HostOf(request.Field("Host").value_or(""));
    if (!HostAllowed(host)) {
        // A page on a foreign name reaching this address (DNS rebinding) gets nothing.
        throw AdminFailure(403, "this host name is not served here");
    }
    if (lockout_.Locked(request.peer)) {
        throw AdminFailure(429, "too many failed sign-ins; try again in a minute");
    }
    const bool post = EqualsNoCase(request.method, "POST");
    if (post) {
        // A browser names the page a POST comes from; another site's page is refused, on
        // its host alone, so that a page behind a TLS proxy (https, another port) passes.
        // The sign-in form's POST is a navigation, for which a browser sends "null" under this
        // server's Referrer-Policy: no-referrer; Sec-Fetch-Site below still tells another
        // site's form. The page's own calls carry their origin.
        const auto origin = request.Field("Origin");
        const bool formOrigin = origin && request.path == "/signin" && Trim(*origin) == "null";
        if (origin && !formOrigin) {
            const size_t scheme = origin->find("://");
            const std::string originHost = scheme == std::string_view::npos
                                               ? std::string()
                                               : HostOf(origin->substr(scheme + 3));
            if (originHost != host) {
                throw AdminFailure(403, "a request from another site is refused");
            }
        }
        if (Lower(request.Field("Sec-Fetch-Site").value_or("")) == "cross-site") {
            throw AdminFailure(403, "a request from another site is refused");
        }
    }
    Caller caller;
    if (const auto auth = request.Field("Authorization")) {
        const std::string_view value = Trim(*auth);
        if (value.size() < 7 || Lower(value.substr(0, 7)) != "bearer " ||
            !ConstantTimeEqual(Trim(value.substr(7)), options_.token)) {
            CountFailure(request.peer);
            throw AdminFailure(401, "wrong token");
        }
        caller.bearer = true;
    } else if (const auto id = CookieValue(request, kCookie)) {
        caller.session = sessions_.Find(*id);
    }
    const size_t q = request.target.find('?');
    const std::string_view query = q == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(request.target).substr(q + 1);
    Route(request, caller, query, response);
    Refused(response); // the security headers; Failed adds them to failures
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
        if (const auto token = FormValue(query, "token")) {
            SignIn(request, *token, response);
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
        SignIn(request, FormValue(request.body, "token").value_or(""), response);
        return;
    }
    if (path.rfind("/api/", 0) == 0) {
        if (!caller.Known()) {
            throw AdminFailure(401, "sign in first");
        }
        Api(request, caller, std::string_view(path).substr(5), query, response);
        return;
    }
    const std::string name = path.substr(1);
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

void AdminHandler::SignIn(const Request& request, std::string_view token, ResponseInfo& response) {
    if (!ConstantTimeEqual(token, options_.token)) {
        CountFailure(request.peer);
        SignInPage(401, response);
        return;
    }
    const Sessions::Session session = sessions_.Open();
    // The answer moves the browser on, so the token leaves its address bar and history.
    AddHeader(response, "Location", "/");
    AddHeader(response, "Set-Cookie",
              std::string(kCookie) + "=" + session.id + "; Path=/; HttpOnly; SameSite=Strict");
    response.contentType = "text/plain; charset=utf-8";
    response.SetText(303, "Signed in\n");
}

void AdminHandler::SignInPage(int status, ResponseInfo& response) {
    File("signin.html", response);
    response.status = status;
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
    const bool isGet = name == "session" || name == "widgets" || isIcon;
    static const std::set<std::string_view> kChanges = {"signout",    "publish",      "unpublish",
                                                        "select-all", "deselect-all", "refresh"};
    const bool isChange = kChanges.count(name) != 0;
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
    if (isChange && caller.session) {
        // A browser session changes things only from the page's own script, which alone can
        // read the session's CSRF token.
        const auto sent = request.Field("X-CSRF-Token");
        if (!sent || !ConstantTimeEqual(Trim(*sent), caller.session->csrf)) {
            throw AdminFailure(403, "missing or wrong X-CSRF-Token header");
        }
    }
    if (name == "session") {
        std::string body = "{\"csrf\": ";
        AppendJsonString(body, caller.session ? caller.session->csrf : std::string());
        SetJson(response, 200, body + "}");
    } else if (name == "signout") {
        if (caller.session) {
            sessions_.Close(caller.session->id);
        }
        AddHeader(response, "Set-Cookie",
                  std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        SetJson(response, 200, "{}");
    } else if (name == "widgets") {
        Widgets(query, response);
    } else if (isIcon) {
        Icon(name, query, response);
    } else if (name == "publish" || name == "unpublish") {
        const auto paths = JsonStringArray(request.body, "paths");
        if (!paths) {
            throw AdminFailure(400, "the body must be {\"paths\": [\"...\", ...]}");
        }
        const bool publish = name == "publish";
        Change(
            [wanted = *paths, publish](Core& core) {
                const Catalogue& rows = core.Widgets();
                std::unordered_map<std::string_view, int> index;
                for (int r = 0; r < rows.Count(); ++r) {
                    index.emplace(rows.At(r).fileName, r);
                }
                std::vector<int> found;
                for (const std::string& path : wanted) {
                    const auto it = index.find(CataloguePath(path));
                    if (it == index.end()) {
                        throw AdminFailure(404, "unknown path: " + path); // nothing changed yet
                    }
                    found.push_back(it->second);
                }
                for (const int r : found) {
                    if (rows.At(r).checked != publish) {
                        core.Toggle(r); // as a tick in the window
                    }
                }
            },
            response);
    } else if (name == "select-all") {
        Change([](Core& core) { core.SelectAll(); }, response);
    } else if (name == "deselect-all") {
        Change([](Core& core) { core.DeselectAll(); }, response);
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

void AdminHandler::Change(std::function<void(Core&)> action, ResponseInfo& response) {
    // A refusal becomes data on the core's thread: no exception object crosses threads.
    auto refused = std::make_shared<std::pair<int, std::string>>(0, std::string());
    std::optional<std::string> failure;
    const auto result = link_->Call(
        [action = std::move(action), refused](Core& core) {
            try {
                action(core);
            } catch (const AdminFailure& e) {
                *refused = {e.status, e.what()};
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
    SetJson(response, 200, "{}");
}

void AdminHandler::Widgets(std::string_view query, ResponseInfo& response) {
    auto doc = link_->Read();
    if (!doc) {
        throw AdminFailure(503, "the program is stopping");
    }
    if (const auto since = FormValue(query, "since")) {
        uint64_t v = 0;
        const auto r = std::from_chars(since->data(), since->data() + since->size(), v);
        if (r.ec != std::errc() || r.ptr != since->data() + since->size()) {
            throw InvalidInteger(*since);
        }
        if (v == doc->status.version) {
            const auto deadline = AdminClock::now() + options_.longPoll;
            link_->WaitForChange(v, deadline);
            link_->WaitForClose(std::min(deadline, AdminClock::now() + kGather));
            doc = link_->Read();
            if (!doc) {
                throw AdminFailure(503, "the program is stopping");
            }
        }
    }
    SetJson(response, 200, WidgetsJson(*doc));
}

void AdminHandler::Icon(std::string_view name, std::string_view query, ResponseInfo& response) {
    SharedPicture icon;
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
}

} // namespace tovimo
