// zuv-emulator's serving loops: one emulated device behind a pseudo-terminal or a TCP listener.
// Platform code: daemon_posix.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "emulator/device_server.h"

namespace zuv {

/// Serves over a new pseudo-terminal whose terminal side is published as the symlink `path`,
/// until SIGINT or SIGTERM; returns the process exit status.
int serve_serial(device_server& server, const std::string& path);

/// Serves one host at a time over TCP on `host`:`port` (port 0: any free port), until SIGINT or
/// SIGTERM; returns the process exit status.
int serve_tcp(device_server& server, const std::string& host, uint16_t port);

}  // namespace zuv
