#include "admin_link.h"

#include "core.h"

#include <QMetaObject>
#include <utility>

namespace tovimo {

struct AdminLink::PendingCall {
    enum class Phase { Queued, Running, Done, Abandoned };
    Phase phase = Phase::Queued; // under the link's m_
    std::exception_ptr error;
};

AdminLink::AdminLink(Core& core) : core_(&core), catalogue_(&core.Widgets()) {}

void AdminLink::Update(const std::string* statusText) {
    const Core& core = *core_;
    std::lock_guard g(m_);
    AdminStatus s = status_;
    if (statusText != nullptr) {
        s.status = *statusText;
    }
    s.scanning = core.Scanning();
    s.count = core.Widgets().Count();
    s.position = s.scanning ? s.count : 0;
    s.total = core.ScanTotal();
    s.listUrl = "http://" + core.ServerAddressForClients() + "/widgetlist.xml";
    s.catalogueVersion = core.Widgets().Version();
    const AdminStatus& o = status_;
    if (s.status == o.status && s.scanning == o.scanning && s.position == o.position &&
        s.total == o.total && s.listUrl == o.listUrl && s.catalogueVersion == o.catalogueVersion) {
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

void AdminLink::WaitForChange(uint64_t since, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(m_);
    changed_.wait_until(l, deadline, [&] { return closed_ || status_.version != since; });
}

void AdminLink::WaitForClose(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(m_);
    changed_.wait_until(l, deadline, [&] { return closed_; });
}

std::optional<QImage> AdminLink::Icon(int wireRow) {
    std::shared_lock g(gate_);
    if (catalogue_ == nullptr) {
        return std::nullopt;
    }
    return catalogue_->IconOf(wireRow);
}

AdminLink::CallResult AdminLink::Call(std::function<void(Core&)> action,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::exception_ptr& error) {
    auto call = std::make_shared<PendingCall>();
    {
        std::shared_lock g(gate_);
        if (catalogue_ == nullptr) {
            return CallResult::Closed;
        }
        // Posted, not a blocking queued call: the core's thread may itself be waiting for this
        // connection's thread (it does when it stops the admin listener).
        QMetaObject::invokeMethod(
            core_,
            [self = shared_from_this(), call, action = std::move(action)] {
                {
                    std::lock_guard l(self->m_);
                    if (call->phase != PendingCall::Phase::Queued || self->closed_) {
                        return; // its caller gave up
                    }
                    call->phase = PendingCall::Phase::Running;
                }
                std::exception_ptr thrown;
                try {
                    action(*self->core_);
                } catch (...) {
                    thrown = std::current_exception();
                }
                std::lock_guard l(self->m_);
                call->error = thrown;
                call->phase = PendingCall::Phase::Done;
                self->changed_.notify_all();
            },
            Qt::QueuedConnection);
    }
    std::unique_lock l(m_);
    changed_.wait_until(l, deadline,
                        [&] { return closed_ || call->phase == PendingCall::Phase::Done; });
    if (call->phase == PendingCall::Phase::Running) {
        // Under way on the core's thread, which ends it before it does anything else.
        changed_.wait(l, [&] { return call->phase == PendingCall::Phase::Done; });
    }
    if (call->phase == PendingCall::Phase::Done) {
        error = call->error;
        return CallResult::Done;
    }
    call->phase = PendingCall::Phase::Abandoned;
    return closed_ ? CallResult::Closed : CallResult::TimedOut;
}

} // namespace tovimo
