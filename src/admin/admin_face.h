#pragma once
// The admin page: a face of the core beside the window or the headless face, served on a
// listener of its own. It lives on the core's thread and goes before the core does.

#include "http_server.h"

#include <QObject>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovimo {

class AdminHandler;
class AdminLink;
class Core;

struct AdminOptions {
    std::string address = "127.0.0.1";  // IPv4 or IPv6 text
    uint16_t port = 0;                  // 0: a free port
    std::vector<std::string> hostNames; // further names a Host header may give (a proxy's)
    std::filesystem::path folder;       // holds "admin-token" and "admin-sessions"
    // Addresses of proxies in front whose "X-Forwarded-Proto: https" is believed.
    std::vector<std::string> proxies;
};

// The admin listener's bounds: whole requests with small bodies, and enough connections for a
// few browsers, each with a waiting request and a few files at once.
ListenerLimits AdminListenerLimits();

class AdminFace : public QObject {
    Q_OBJECT
public:
    using Log = std::function<void(const std::string& line)>;
    AdminFace(Core& core, AdminOptions options, Log log = {}, QObject* parent = nullptr);
    ~AdminFace() override; // stops the listener, waiting (bounded) for its connections

    // Reads or makes the token file, then listens. Throws ListenError or Error.
    void Start();
    // "admin page on http://ADDRESS:PORT/ (sign-in token in FOLDER/admin-token)"
    std::string StartLine() const;
    // "admin page sign-in link (once, within 15 minutes): http://ADDRESS:PORT/?code=CODE"
    std::string SignInLine() const;
    uint16_t Port() const;
    std::filesystem::path TokenFile() const { return options_.folder / "admin-token"; }
    std::filesystem::path SessionsFile() const { return options_.folder / "admin-sessions"; }
    // The handler, for tests that look at its sessions.
    AdminHandler* Handler() const { return handler_.get(); }

private:
    Core& core_;
    AdminOptions options_;
    Log log_;
    std::shared_ptr<AdminLink> link_;
    std::shared_ptr<AdminHandler> handler_;
    std::unique_ptr<HttpServer> server_;
    std::string code_; // the one-time sign-in code of the start line
};

} // namespace tovimo
