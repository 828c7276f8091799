#include "close_on_signals.h"

#include <QSocketNotifier>
#include <QTimer>

#ifndef _WIN32
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tovimo {

#ifndef _WIN32

namespace {

std::atomic<int> gWriteEnd{-1};

constexpr char kCloseByte = 'C';
constexpr char kReloadByte = 'H';

extern "C" void OnCloseSignal(int signal) {
    const int saved = errno;
    const int fd = gWriteEnd.load();
    if (fd >= 0) {
        const char byte = signal == SIGHUP ? kReloadByte : kCloseByte;
        [[maybe_unused]] const auto n = ::write(fd, &byte, 1); // a full pipe already says enough
    }
    errno = saved;
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kHangup = 2; // its index above

} // namespace

struct CloseOnSignals::Impl {
    int pipe[2] = {-1, -1};
    struct sigaction previous[std::size(kSignals)] = {};
    std::unique_ptr<QSocketNotifier> notifier;
    bool hangupCaught = false;
    std::function<void()> onSignal;
    std::function<void()> onReload;
    // Signals read from the pipe that no callback has taken yet.
    bool closePending = false;
    bool reloadPending = false;

    void Drain() {
        char bytes[64];
        ssize_t n = 0;
        while ((n = ::read(pipe[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                (bytes[i] == kReloadByte ? reloadPending : closePending) = true;
            }
        }
    }
    void Deliver();
    void Listen();
};

CloseOnSignals::CloseOnSignals(bool reloadOnHangup) : impl_(std::make_unique<Impl>()) {
    if (::pipe2(impl_->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        impl_->pipe[0] = impl_->pipe[1] = -1;
        return; // without a pipe the signals keep their default action
    }
    gWriteEnd.store(impl_->pipe[1]);
    struct sigaction action = {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    impl_->hangupCaught = reloadOnHangup;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        if (i != kHangup || reloadOnHangup) {
            ::sigaction(kSignals[i], &action, &impl_->previous[i]);
        }
    }
}

CloseOnSignals::~CloseOnSignals() {
    if (impl_->pipe[1] < 0) {
        return;
    }
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        if (i != kHangup || impl_->hangupCaught) {
            ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
        }
    }
    gWriteEnd.store(-1);
    impl_->notifier.reset();
    ::close(impl_->pipe[0]);
    ::close(impl_->pipe[1]);
}

// The notifier lives while any callback is set; a signal with no callback waits in the pipe.
void CloseOnSignals::Impl::Listen() {
    if (!onSignal && !onReload) {
        notifier.reset();
        return;
    }
    if (notifier) {
        return;
    }
    notifier = std::make_unique<QSocketNotifier>(pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] {
        Drain();
        Deliver();
    });
}

// A close goes first: after it, a reload is moot. A signal whose callback is not set yet stays
// pending for it.
void CloseOnSignals::Impl::Deliver() {
    // Copies: a callback may replace itself.
    if (closePending && onSignal) {
        closePending = false;
        reloadPending = false;
        const auto call = onSignal;
        call();
    } else if (reloadPending && onReload && !closePending) {
        reloadPending = false;
        const auto call = onReload;
        call();
    }
}

void CloseOnSignals::Watch(std::function<void()> onSignal) {
    if (impl_->pipe[0] < 0) {
        return;
    }
    impl_->onSignal = std::move(onSignal);
    impl_->Listen();
}

void CloseOnSignals::WatchReload(std::function<void()> onReload) {
    if (impl_->pipe[0] < 0) {
        return;
    }
    impl_->onReload = std::move(onReload);
    impl_->Listen();
    if (impl_->reloadPending && impl_->onReload) {
        // One that came before: at the loop's next turn, never inside the caller's set-up.
        QTimer::singleShot(0, impl_->notifier.get(), [impl = impl_.get()] { impl->Deliver(); });
    }
}

bool CloseOnSignals::TakePending() {
    if (impl_->pipe[0] < 0) {
        return false;
    }
    impl_->Drain();
    const bool close = impl_->closePending;
    impl_->closePending = false;
    return close;
}

#else

struct CloseOnSignals::Impl {};
CloseOnSignals::CloseOnSignals(bool) : impl_(std::make_unique<Impl>()) {}
CloseOnSignals::~CloseOnSignals() = default;
void CloseOnSignals::Watch(std::function<void()>) {}
void CloseOnSignals::WatchReload(std::function<void()>) {}
bool CloseOnSignals::TakePending() {
    return false;
}

#endif

} // namespace tovimo
