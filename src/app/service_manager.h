#pragma once
// What the service manager is told of the service's state, for a systemd unit of Type=notify.
// Outside systemd (no NOTIFY_SOCKET), and in a build without libsystemd, every call does nothing.

#include <string>

namespace tovimo::service_manager {

// Listening, and the first scan (or a reload's scan) is under way or done.
void Ready();
// A line for "systemctl status", e.g. "12 widgets found, 3 published".
void Status(const std::string& text);
// A reload has begun; Ready() ends it.
void Reloading();
// The close has begun.
void Stopping();

} // namespace tovimo::service_manager
