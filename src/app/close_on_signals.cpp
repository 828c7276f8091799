#include "close_on_signals.h"

#include <QSocketNotifier>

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

extern "C" void OnCloseSignal(int) {
    const int saved = errno;
    const int fd = gWriteEnd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(fd, &byte, 1); // a full pipe already says enough
    }
    errno = saved;
}

constexpr int kSignals[] = {SIGINT, SIGTERM};

} // namespace

struct CloseOnSignals::Impl {
    int pipe[2] = {-1, -1};
    struct sigaction previous[std::size(kSignals)] = {};
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void()> onSignal;

    bool Drain() const {
        bool any = false;
        char bytes[64];
        while (::read(pipe[0], bytes, sizeof bytes) > 0) {
            any = true;
        }
        return any;
    }
};

CloseOnSignals::CloseOnSignals() : impl_(std::make_unique<Impl>()) {
    if (::pipe2(impl_->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        impl_->pipe[0] = impl_->pipe[1] = -1;
        return; // without a pipe the signals keep their default action
    }
    gWriteEnd.store(impl_->pipe[1]);
    struct sigaction action = {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &action, &impl_->previous[i]);
    }
}

CloseOnSignals::~CloseOnSignals() {
    if (impl_->pipe[1] < 0) {
        return;
    }
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
    }
    gWriteEnd.store(-1);
    impl_->notifier.reset();
    ::close(impl_->pipe[0]);
    ::close(impl_->pipe[1]);
}

void CloseOnSignals::Watch(std::function<void()> onSignal) {
    if (impl_->pipe[0] < 0) {
        return;
    }
    impl_->onSignal = std::move(onSignal);
    if (!impl_->onSignal) {
        impl_->notifier.reset();
        return;
    }
    if (!impl_->notifier) {
        impl_->notifier = std::make_unique<QSocketNotifier>(impl_->pipe[0], QSocketNotifier::Read);
        QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [impl = impl_.get()] {
            if (impl->Drain() && impl->onSignal) {
                // A copy: the callback may replace itself.
                const auto call = impl->onSignal;
                call();
            }
        });
    }
}

bool CloseOnSignals::TakePending() {
    return impl_->pipe[0] >= 0 && impl_->Drain();
}

#else

struct CloseOnSignals::Impl {};
CloseOnSignals::CloseOnSignals() : impl_(std::make_unique<Impl>()) {}
CloseOnSignals::~CloseOnSignals() = default;
void CloseOnSignals::Watch(std::function<void()>) {}
bool CloseOnSignals::TakePending() {
    return false;
}

#endif

} // namespace tovimo
