// Lines for the system log from inside whatever program loaded the provider: sent to /dev/log over
// a socket of the provider's own, as "zuv-provider[PID]", so that the program's own openlog()
// settings are neither used nor changed. Nothing is sent when there is no log to take it, and
// sending never waits.
#pragma once

#include <string>

namespace zuv::provider {

/// Sends `text` at LOG_WARNING (facility LOG_USER) to the system log.
void log_warning(const std::string& text);

/// Sends `text` at `priority` (facility and level, as syslog(3) takes them) to the datagram socket
/// at `socket_path`, in the format syslog(3) uses; false when it could not be sent.
bool send_log_line(const char* socket_path, int priority, const std::string& text);

}  // namespace zuv::provider
