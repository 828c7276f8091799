#include "admin_link.h"

#include "core.h"
#include "widget_list.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <atomic>
#include <utility>

namespace tovimo {

namespace {

QEvent::Type CallEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Qt's event queue takes calls to the core's thread behind locks the thread sanitizer cannot
// see; a release before each post and an acquire before each call is read make the hand-off
// visible to it.
std::atomic<uint64_t> posted{0};

} // namespace

struct AdminLink::PendingCall {
    enum class Phase { Queued, Running, Done, Abandoned };
    explicit PendingCall(std::function<void(Core&)> a) : action(std::move(a)) {}
    std::function<void(Core&)> action;
    Phase phase = Phase::Queued; // under the link's m_
    std::optional<std::string> failure;
};

struct AdminLink::CallEvent : QEvent {
    CallEvent(std::weak_ptr<AdminLink> l, std::shared_ptr<PendingCall> c)
        : QEvent(CallEventType()), link(std::move(l)), call(std::move(c)) {}
    std::weak_ptr<AdminLink> link;
    std::shared_ptr<PendingCall> call;
};

class AdminLink::Runner : public QObject {
public:
    bool event(QEvent* e) override {
        posted.load(std::memory_order_acquire); // before anything of the event is read
        if (e->type() != CallEventType()) {
            return QObject::event(e);
        }
        auto* call = static_cast<CallEvent*>(e);
        if (const auto link = call->link.lock()) {
            link->Run(*call->call);
        }
        return true;
    }
};

AdminLink::AdminLink(Core& core)
    : core_(&core), runner_(new Runner), catalogue_(&core.Widgets()),
      widgetsDir_(core.WidgetsDir()) {}

AdminLink::~AdminLink() {
    if (runner_->thread() == QThread::currentThread()) {
        delete runner_; // with the calls still queued for it
    } else {
        runner_->deleteLater();
    }
}

void AdminLink::Run(PendingCall& call) {
    {
        std::lock_guard l(m_);
        if (call.phase != PendingCall::Phase::Queued || closed_) {
            return; // its caller gave up
        }
        call.phase = PendingCall::Phase::Running;
    }
    std::optional<std::string> failure;
    try {
        call.action(*core_);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Unknown error";
    }
    std::lock_guard l(m_);
    call.failure = std::move(failure);
    call.phase = PendingCall::Phase::Done;
    changed_.notify_all();
}

void AdminLink::Update(const std::string* statusText) {
    const Core& core = *core_;
    std::lock_guard g(m_);
    AdminStatus s = status_;
    if (statusText != nullptr) {
        s.status = *statusText;
    }
    s.scanning = core.Scanning();
    s.count = core.Widgets().ShownCount();
    s.position = s.scanning ? core.Widgets().Count() : 0;
    s.total = core.ScanTotal();
    s.server = core.ServerAddressForClients();
    s.listUrl = "http://" + s.server + "/widgetlist.xml";
    s.folder = core.WidgetsDirText();
    s.catalogueVersion = core.Widgets().Version();
    s.missing = core.Missing();
    const AdminStatus& o = status_;
    if (s.status == o.status && s.scanning == o.scanning && s.position == o.position &&
        s.total == o.total && s.listUrl == o.listUrl && s.folder == o.folder &&
        s.catalogueVersion == o.catalogueVersion && s.missing == o.missing) {
        return; // nothing a page shows has changed: waiting pages sleep on
    }
    ++s.version;
    status_ = std::move(s);
    changed_.notify_all();
}

void AdminLink::Close() {
    {
        std::unique_lock g(gate_);
        catalogue_ = nullptr;
    }
    std::lock_guard g(m_);
    closed_ = true;
    changed_.notify_all();
}

std::optional<AdminStatus> AdminLink::Status() {
    std::lock_guard g(m_);
    if (closed_) {
        return std::nullopt;
    }
    return status_;
}

std::optional<AdminLink::Document> AdminLink::Read() {
    // The status is taken on the core's thread right after each change of the rows; a copy of
    // the rows that is newer than the status waits for the status to catch up.
    Document doc;
    for (int attempt = 0; attempt < 50; ++attempt) {
        {
            std::lock_guard g(m_);
            if (closed_) {
                return std::nullopt;
            }
            doc.status = status_;
        }
        uint64_t version = 0;
        {
            std::shared_lock g(gate_);
            if (catalogue_ == nullptr) {
                return std::nullopt;
            }
            doc.rows = catalogue_->ShownRows(&version);
        }
        if (version == doc.status.catalogueVersion) {
            return doc;
        }
        std::unique_lock l(m_);
        changed_.wait_for(l, std::chrono::milliseconds(20),
                          [&] { return closed_ || status_.version != doc.status.version; });
    }
    return doc; // the core is busier than this: the newest copy, status a step behind
}

bool AdminLink::WaitForChange(uint64_t since, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(m_);
    return changed_.wait_until(l, deadline, [&] { return closed_ || status_.version != since; });
}

void AdminLink::WaitForClose(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(m_);
    changed_.wait_until(l, deadline, [&] { return closed_; });
}

SharedPicture AdminLink::Icon(int wireRow) {
    std::shared_lock g(gate_);
    if (catalogue_ == nullptr) {
        return nullptr;
    }
    return catalogue_->IconOf(wireRow);
}

SharedPicture AdminLink::IconOfFile(const std::string& fileName, bool& known) {
    std::shared_lock g(gate_);
    if (catalogue_ == nullptr) {
        known = false;
        return nullptr;
    }
    return catalogue_->IconOfFile(fileName, known);
}

std::optional<std::string> AdminLink::PathOfFile(const std::string& fileName) {
    std::optional<Catalogue::PackageFile> file;
    {
        std::shared_lock g(gate_);
        if (catalogue_ == nullptr) {
            return std::nullopt;
        }
        file = catalogue_->PackageFileOfName(fileName);
    }
    if (!file) {
        return std::nullopt;
    }
    std::string path;
    JoinPackagePath(path, widgetsDir_, file->nativePath);
    return path;
}

AdminLink::CallResult AdminLink::Call(std::function<void(Core&)> action,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::optional<std::string>& failure) {
    auto call = std::make_shared<PendingCall>(std::move(action));
    {
        std::shared_lock g(gate_);
        if (catalogue_ == nullptr) {
            return CallResult::Closed;
        }
        // Posted, not a blocking queued call: the core's thread may itself be waiting for this
        // connection's thread (it does when it stops the admin listener).
        auto* event = new CallEvent(weak_from_this(), call);
        posted.fetch_add(1, std::memory_order_release);
        QCoreApplication::postEvent(runner_, event);
    }
    std::unique_lock l(m_);
    changed_.wait_until(l, deadline,
                        [&] { return closed_ || call->phase == PendingCall::Phase::Done; });
    if (call->phase == PendingCall::Phase::Running) {
        // Under way on the core's thread, which ends it before it does anything else.
        changed_.wait(l, [&] { return call->phase == PendingCall::Phase::Done; });
    }
    if (call->phase == PendingCall::Phase::Done) {
        failure = call->failure;
        return CallResult::Done;
    }
    call->phase = PendingCall::Phase::Abandoned;
    return closed_ ? CallResult::Closed : CallResult::TimedOut;
}

} // namespace tovimo
