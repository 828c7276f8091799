#include "service_manager.h"

#ifdef TOVIMO_HAVE_LIBSYSTEMD
#include <ctime>
#include <systemd/sd-daemon.h>
#endif

namespace tovimo::service_manager {

namespace {

void Notify([[maybe_unused]] const std::string& state) {
#ifdef TOVIMO_HAVE_LIBSYSTEMD
    // The environment is kept: a long-running service tells several times. A failure to tell
    // changes nothing for the clients, so it is not reported.
    (void)sd_notify(0, state.c_str());
#endif
}

} // namespace

void Ready() {
    Notify("READY=1");
}

void Status(const std::string& text) {
    // A line end would start a field of its own.
    std::string line = text;
    for (char& c : line) {
        if (c == '\n') {
            c = ' ';
        }
    }
    Notify("STATUS=" + line);
}

void Reloading() {
#ifdef TOVIMO_HAVE_LIBSYSTEMD
    // systemd pairs the reload with the moment it was asked for by this clock.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                                    static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
    Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
#endif
}

void Stopping() {
    Notify("STOPPING=1");
}

} // namespace tovimo::service_manager
