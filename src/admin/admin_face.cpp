#include "admin_face.h"

#include "admin_handler.h"
#include "admin_link.h"
#include "core.h"
#include "local_ip.h"
#include "sign_in.h"

#include <QDirIterator>
#include <QFile>
#include <algorithm>
#include <cctype>
#include <unistd.h>

namespace tovimo {

namespace {

// The page's files, as the resource holds them.
std::map<std::string, std::string> PageFiles() {
    std::map<std::string, std::string> files;
    QDirIterator it(QStringLiteral(":/admin"), QDir::Files);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly)) {
            files[file.fileName().mid(8).toStdString()] = file.readAll().toStdString();
        }
    }
    return files;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The names a Host header may give: the listening address, loopback, this machine's name and
// addresses, and the names given for a proxy in front.
std::set<std::string> AllowedHosts(const AdminOptions& options) {
    std::set<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
    hosts.insert(Lower(options.address));
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
        const std::string full = Lower(name);
        hosts.insert(full);
        hosts.insert(full.substr(0, full.find('.')));
    }
    for (std::string address : ListenAddresses()) {
        hosts.insert(Lower(address.substr(0, address.find('%'))));
    }
    for (const std::string& extra : options.hostNames) {
        hosts.insert(HostOf(extra));
    }
    hosts.erase("0.0.0.0");
    hosts.erase("::");
    hosts.erase("");
    return hosts;
}

} // namespace

ListenerLimits AdminListenerLimits() {
    ListenerLimits limits;
    // A bulk change names every package shown: 10,000 paths fit.
    limits.bodyLimit = 1024 * 1024;
    limits.fullRequests = true;
    limits.maxConnections = 32;
    // Half for one address: a stranger's connections leave the admin's browser room. Behind a
    // proxy or a tunnel every client shares one address and so this half.
    limits.maxPerAddress = 16;
    return limits;
}

AdminFace::AdminFace(Core& core, AdminOptions options, Log log, QObject* parent)
    : QObject(parent), core_(core), options_(std::move(options)), log_(std::move(log)),
      link_(std::make_shared<AdminLink>(core)) {
    // Whatever the core reports may change the page: its version moves on.
    const auto update = [this] { link_->Update(); };
    connect(&core_, &Core::statusTextChanged, this, [this](const QString& text) {
        const std::string status = text.toStdString();
        link_->Update(&status);
    });
    for (const auto signal :
         {&Core::rowsReset, &Core::allRowsChanged, &Core::scanStarted, &Core::scanStepped}) {
        connect(&core_, signal, this, update);
    }
    connect(&core_, &Core::rowAdded, this, update);
    connect(&core_, &Core::rowChanged, this, update);
    connect(&core_, &Core::rowsSorted, this, update);
    connect(&core_, &Core::scanFinished, this, update);
    connect(&core_, &Core::progressChanged, this, update);
    connect(&core_, &Core::selectedCountChanged, this, update);
    connect(&core_, &Core::countsChanged, this, update);
    connect(&core_, &Core::serverAddressChanged, this, update);
    connect(&core_, &Core::missingChanged, this, update);
    link_->Update();
}

AdminFace::~AdminFace() {
    if (server_) {
        server_->Stop();
    }
    link_->Close();
}

void AdminFace::Start() {
    AdminHandlerOptions handlerOptions;
    std::string warning;
    handlerOptions.token = LoadOrMakeToken(TokenFile(), &warning);
    if (!warning.empty() && log_) {
        log_(warning);
    }
    handlerOptions.hosts = AllowedHosts(options_);
    handlerOptions.files = PageFiles();
    handlerOptions.log = log_;
    for (const std::string& proxy : options_.proxies) {
        handlerOptions.proxies.insert(Lower(proxy));
    }
    // Sessions are bound to a hash of the token: a new token ends them all.
    const std::string key = Sha256Hex("sessions of " + handlerOptions.token);
    handler_ = std::make_shared<AdminHandler>(link_, std::move(handlerOptions));
    handler_->SessionTable().KeepIn(SessionsFile(), key, log_);
    code_ = handler_->NewSignInCode();

    ServerOptions server;
    server.port = options_.port;
    server.address = options_.address;
    server.headerDeadline = std::chrono::seconds(10);
    server.bodyIdleTimeout = std::chrono::seconds(10);
    server.requestDeadline = std::chrono::seconds(20);
    server.sendTimeout = std::chrono::seconds(30);
    server.watchSizes = false;
    server.limits = AdminListenerLimits();
    server.deferAccept = false;
    server_ = std::make_unique<HttpServer>(handler_, server);
    server_->Start();
    link_->Update();
}

std::string AdminFace::StartLine() const {
    return "admin page on http://" + UrlHost(options_.address) + ":" + std::to_string(Port()) +
           "/ (sign-in token in " + TokenFile().string() + ")";
}

std::string AdminFace::SignInLine() const {
    return "admin page sign-in link (once, within 15 minutes): http://" +
           UrlHost(options_.address) + ":" + std::to_string(Port()) + "/?code=" + code_;
}

uint16_t AdminFace::Port() const {
    return server_ ? server_->Port() : 0;
}

} // namespace tovimo
