/*
 * Turns inotify notices for a folder into one touched() signal when a notice concerns the watched
 * name. The constructor opens a non-blocking descriptor and lets a socket notifier call Drain()
 * from the event loop whenever notices are waiting. If either setup step fails, fd_ stays or
 * returns to -1 and no notifier exists. Without Linux the class compiles to the same idle state.
 */
#include "selection_watch.h"

#include <QSocketNotifier>

#ifdef __linux__
#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace tovimo {

#ifdef __linux__

SelectionWatch::SelectionWatch(const std::filesystem::path& folder, std::string name,
                               QObject* parent)
    : QObject(parent), name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        return;
    }
    // An edit in place ends with a close after writing; an editor that saves through a new file
    // moves it over the old name. A deletion alone is no new selection and is not watched.
    if (::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SelectionWatch::Drain);
}

SelectionWatch::~SelectionWatch() {
    // The notifier must go before the descriptor it monitors is closed.
    notifier_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void SelectionWatch::Drain() {
    alignas(inotify_event) char buffer[16384];
    bool named = false;
    for (;;) {
        // Reading goes on until the queue is empty, when the non-blocking read fails and ends the
        // loop; an interrupted read is tried again.
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* nameStart = buffer + at + sizeof event;
            // An overflow notice carries no name, so it counts as a possible change. Other names
            // are padded with zero bytes up to event.len, hence strnlen() for the comparison.
            if ((event.mask & IN_Q_OVERFLOW) != 0 ||
                (event.len > 0 &&
                 name_ == std::string(nameStart, ::strnlen(nameStart, event.len)))) {
                named = true;
            }
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    if (named) {
        emit touched();
    }
}

#else

SelectionWatch::SelectionWatch(const std::filesystem::path&, std::string name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {}
SelectionWatch::~SelectionWatch() = default;
void SelectionWatch::Drain() {}

#endif

} // namespace tovimo
