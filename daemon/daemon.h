// zuv-emulator's serving loops: one emulated device behind a pseudo-terminal, a TCP listener or a
// UDP socket.
// Platform code: daemon_posix.cpp (Linux), daemon_win32.cpp (Windows, Winsock: TCP and UDP only).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "daemon/device_server.h"
#include "daemon/stream_pump.h"

namespace zuv {

/// What serve_stream() moves bytes through and listens on: a descriptor on Linux (a socket, or the
/// pseudo-terminal's controlling side), a SOCKET on Windows. Kept free of the system's headers.
#if defined(_WIN32)
using socket_handle = uintptr_t;
inline constexpr socket_handle no_socket = ~socket_handle{0};  // INVALID_SOCKET
#else
using socket_handle = int;
inline constexpr socket_handle no_socket = -1;
#endif

/// How the daemon serves, whatever the link.
struct daemon_options {
  /// A host that neither sends nor reads for this long loses the device (zero: no limit).
  std::chrono::milliseconds idle_limit{10000};
  /// Serve TCP or UDP on an address other than loopback.
  bool allow_remote = false;
  /// Once serving, print the line, detach and return to the caller's shell (Linux only).
  bool background = false;
  /// Where to write the serving process's id (none when empty); removed when it ends.
  std::string pid_file;
};

// The daemon stops on SIGINT or SIGTERM; on Windows on Ctrl-C, Ctrl-Break, the console's closing
// or the system's shutdown.

/// Moves bytes between the connected stream `fd` and the server until the other side closes it,
/// the drop fault ends it, the host is idle for `idle_limit` or the daemon is stopped;
/// `listener`, when not no_socket, is polled too and anyone else who connects is turned away. With
/// `idle_needs_state`, the host counts as idle only while the server holds something of it (a line
/// that stays open between hosts).
connection_end serve_stream(device_server& server, socket_handle fd, socket_handle listener,
                            std::chrono::milliseconds idle_limit, bool idle_needs_state);

/// Serves over a new pseudo-terminal whose terminal side is published as the symlink `path`,
/// until stopped; returns the process exit status. Linux only: elsewhere it says so and returns 1.
int serve_serial(device_server& server, const std::string& path, const daemon_options& options);

/// Serves one host at a time over TCP on `host`:`port` (port 0: any free port), until stopped;
/// returns the process exit status.
int serve_tcp(device_server& server, const std::string& host, uint16_t port, const daemon_options& options);

/// Serves over UDP on `host`:`port` (port 0: any free port) the host whose session holds the
/// device, until stopped; `server` must be made for datagrams. Returns the process exit status.
int serve_udp(device_server& server, const std::string& host, uint16_t port, const daemon_options& options);

}  // namespace zuv
