#pragma once
// The admin page's way to the core from connection threads: copies of what the page shows, a
// wait for the next change, and actions run on the core's thread and awaited with a deadline.
// Once closed (the admin listener stops), nothing reaches the core through it again.

#include "catalogue.h"

#include <QObject>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tovimo {

class Core;

// What the page shows beside the rows. `version` changes with any of it and with the rows.
struct AdminStatus {
    uint64_t version = 1;
    bool scanning = false;
    int position = 0; // rows the running scan has made
    int total = 0;    // packages the running scan has found
    std::string status = "Ready";
    int count = 0; // rows the page shows: the published catalogue's while a scan runs
    std::string listUrl;
    std::string server;               // host[:port] in the list's download addresses
    std::string folder;               // the widgets folder, as the user knows it
    uint64_t catalogueVersion = 0;    // of the catalogue this status goes with
    std::vector<std::string> missing; // lines of selected.txt that match no package
};

class AdminLink : public std::enable_shared_from_this<AdminLink> {
public:
    explicit AdminLink(Core& core); // on the core's thread
    ~AdminLink();
    AdminLink(const AdminLink&) = delete;
    AdminLink& operator=(const AdminLink&) = delete;

    // ---- The core's thread ----
    // The core changed: takes the status from it and wakes whoever waits for a change.
    void Update(const std::string* statusText = nullptr);
    // No caller reaches the core any more; waiters wake and give up.
    void Close();

    // ---- Connection threads ----
    struct Document {
        AdminStatus status;
        std::vector<Catalogue::ShownRow> rows;
    };
    // The status and the rows of one and the same version; nothing once closed.
    std::optional<Document> Read();
    // The status alone, without the rows; nothing once closed.
    std::optional<AdminStatus> Status();
    // Waits until the version is no longer `since`, until `deadline`, or until closed; true in
    // the first and last case.
    bool WaitForChange(uint64_t since, std::chrono::steady_clock::time_point deadline);
    // Waits until `deadline` or until closed.
    void WaitForClose(std::chrono::steady_clock::time_point deadline);
    SharedPicture Icon(int wireRow);
    SharedPicture IconOfFile(const std::string& fileName, bool& known);
    // The full path of the package of the row of `fileName`; nothing without that row or once
    // closed.
    std::optional<std::string> PathOfFile(const std::string& fileName);

    enum class CallResult { Done, TimedOut, Closed };
    // Runs `action` on the core's thread and waits for it until `deadline`. An action that has
    // not started by then never runs. `failure` receives the message of what the action threw:
    // the exception itself stays on the core's thread.
    CallResult Call(std::function<void(Core&)> action,
                    std::chrono::steady_clock::time_point deadline,
                    std::optional<std::string>& failure);

private:
    struct PendingCall;
    struct CallEvent;
    class Runner;
    void Run(PendingCall& call); // on the core's thread

    Core* core_;     // the core's thread only, or under gate_
    Runner* runner_; // lives on the core's thread, runs the calls posted to it
    std::shared_mutex gate_;
    const Catalogue* catalogue_; // under gate_; none once closed
    const std::filesystem::path widgetsDir_;
    std::mutex m_;
    std::condition_variable changed_;
    AdminStatus status_; // under m_
    bool closed_ = false;
};

} // namespace tovimo
