// zuv-emulator's serving loops: one emulated device behind a pseudo-terminal, a TCP listener or a
// UDP socket.
// Platform code: daemon_posix.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "emulator/device_server.h"

namespace zuv {

/// How the daemon serves, whatever the link.
struct daemon_options {
  /// A host that neither sends nor reads for this long loses the device (zero: no limit).
  std::chrono::milliseconds idle_limit{10000};
  /// Serve TCP or UDP on an address other than loopback.
  bool allow_remote = false;
  /// Once serving, print the line, detach and return to the caller's shell.
  bool background = false;
  /// Where to write the serving process's id (none when empty); removed when it ends.
  std::string pid_file;
};

/// How serving one connection ended.
enum class connection_end { closed, dropped, idle, stop };

/// Moves bytes between the connected stream `fd` and the server until the other side closes it,
/// the drop fault ends it, the host is idle for `idle_limit` or SIGINT/SIGTERM arrives;
/// `listener`, when not -1, is polled too and anyone else who connects is turned away. With
/// `idle_needs_state`, the host counts as idle only while the server holds something of it (a line
/// that stays open between hosts).
connection_end serve_stream(device_server& server, int fd, int listener, std::chrono::milliseconds idle_limit,
                            bool idle_needs_state);

/// Serves over a new pseudo-terminal whose terminal side is published as the symlink `path`,
/// until SIGINT or SIGTERM; returns the process exit status.
int serve_serial(device_server& server, const std::string& path, const daemon_options& options);

/// Serves one host at a time over TCP on `host`:`port` (port 0: any free port), until SIGINT or
/// SIGTERM; returns the process exit status.
int serve_tcp(device_server& server, const std::string& host, uint16_t port, const daemon_options& options);

/// Serves over UDP on `host`:`port` (port 0: any free port) the host whose session holds the
/// device, until SIGINT or SIGTERM; `server` must be made for datagrams. Returns the process exit
/// status.
int serve_udp(device_server& server, const std::string& host, uint16_t port, const daemon_options& options);

}  // namespace zuv
