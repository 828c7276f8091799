#include "close_on_signals.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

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
    QPointer<QWidget> window;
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

void CloseOnSignals::Watch(QWidget& window) {
    if (impl_->pipe[0] < 0) {
        return;
    }
    impl_->window = &window;
    impl_->notifier = std::make_unique<QSocketNotifier>(impl_->pipe[0], QSocketNotifier::Read);
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [impl = impl_.get()] {
        char bytes[64];
        while (::read(impl->pipe[0], bytes, sizeof bytes) > 0) {
        }
        if (impl->window) {
            impl->window->close();
        }
    });
}

#else

struct CloseOnSignals::Impl {};
CloseOnSignals::CloseOnSignals() : impl_(std::make_unique<Impl>()) {}
CloseOnSignals::~CloseOnSignals() = default;
void CloseOnSignals::Watch(QWidget&) {}

#endif

} // namespace tovimo
