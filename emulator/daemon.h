// zuv-emulator's serving loops: one emulated device behind a pseudo-terminal, a TCP listener or a
// UDP socket.
// Platform code: daemon_posix.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "emulator/device_server.h"

namespace zuv {

/// How serving one connection ended.
enum class connection_end { closed, dropped, stop };

/// Moves bytes between the connected stream `fd` and the server until the other side closes it,
/// the drop fault ends it or SIGINT/SIGTERM arrives; `listener`, when not -1, is polled too and
/// anyone else who connects is turned away.
connection_end serve_stream(device_server& server, int fd, int listener);

/// Serves over a new pseudo-terminal whose terminal side is published as the symlink `path`,
/// until SIGINT or SIGTERM; returns the process exit status.
int serve_serial(device_server& server, const std::string& path);

/// Serves one host at a time over TCP on `host`:`port` (port 0: any free port), until SIGINT or
/// SIGTERM; returns the process exit status.
int serve_tcp(device_server& server, const std::string& host, uint16_t port);

/// Serves over UDP on `host`:`port` (port 0: any free port) the host that greeted last, until
/// SIGINT or SIGTERM; `server` must be made for datagrams. Returns the process exit status.
int serve_udp(device_server& server, const std::string& host, uint16_t port);

}  // namespace zuv
