// zuv-emulator's serving loops on Windows: TCP and UDP through Winsock, with the same bounds, waits
// and faults as on Linux. Ctrl-C, Ctrl-Break, closing the console and the system's shutdown stop the
// daemon as SIGINT and SIGTERM do there. Pseudo-terminals and detaching are Linux's alone.
// Winsock's headers come before windows.h, which would otherwise bring in the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/datagram_gate.h"
#include "daemon/stream_pump.h"
#include "emulated/device_clock.h"
#include "net/socket_address.h"

namespace zuv {

static_assert(std::is_same_v<socket_handle, SOCKET> && no_socket == INVALID_SOCKET,
              "daemon.h's socket_handle is Winsock's SOCKET");

namespace {

using clock = std::chrono::steady_clock;

std::atomic<bool> stop_requested{false};
// Set once a serving loop has ended and cleaned up: see on_console_event.
HANDLE loop_finished = nullptr;
// How long a closing console waits for that; the system ends the process after about 5 s anyway.
constexpr DWORD cleanup_wait_ms = 4000;

// Runs on a thread of the system's for each console event.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      stop_requested = true;
      interrupt_waits();  // a device waiting for its generator gives up at once
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends as soon as this returns: the loop gets the time to remove the pid file.
      stop_requested = true;
      interrupt_waits();
      if (loop_finished != nullptr) WaitForSingleObject(loop_finished, cleanup_wait_ms);
      return TRUE;
    default:
      return FALSE;  // a log-off is some user's, not necessarily this daemon's
  }
}

void install_console_handler() {
  static const bool installed = [] {
    loop_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A process started in a new process group ignores Ctrl-C until told otherwise.
    SetConsoleCtrlHandler(nullptr, FALSE);
    return SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  }();
  (void)installed;
}

// Tells a closing console that the serving loop has ended, as the loop's function returns.
struct loop_end_notice {
  loop_end_notice() = default;
  loop_end_notice(const loop_end_notice&) = delete;
  loop_end_notice& operator=(const loop_end_notice&) = delete;
  ~loop_end_notice() {
    if (loop_finished != nullptr) SetEvent(loop_finished);
  }
};

// The system's text for an error code, without the trailing period and line end.
std::string system_message(DWORD code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 && text != nullptr ? std::string(text, length) : "";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                              message.back() == ' ')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(code) : message;
}

bool winsock_started() {
  static const bool started = [] {
    WSADATA data;
    const int result = WSAStartup(MAKEWORD(2, 2), &data);
    if (result != 0) {
      std::fprintf(stderr, "zuv-emulator: cannot start Winsock: %s\n",
                   system_message(static_cast<DWORD>(result)).c_str());
    }
    return result == 0;
  }();
  return started;
}

// Opens the file `path` itself, never what a link or junction there points to: one is refused.
HANDLE open_plain_file(const std::string& path, DWORD access, DWORD disposition) {
  const HANDLE file = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(file);
    SetLastError(ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// Writes the process id to `path`, replacing what was there; no link is followed.
bool write_pid_file(const std::string& path, DWORD pid) {
  const HANDLE file = open_plain_file(path, GENERIC_WRITE, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "zuv-emulator: cannot write %s: %s\n", path.c_str(),
                 system_message(GetLastError()).c_str());
    return false;
  }
  const std::string text = std::to_string(pid) + "\n";
  DWORD written = 0;
  const bool done = SetEndOfFile(file) &&
                    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size();
  return CloseHandle(file) && done;
}

// Removes the pid file if it still names this process.
void remove_pid_file(const std::string& path) {
  if (path.empty()) return;
  const HANDLE file = open_plain_file(path, GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return;
  char text[32] = "";
  DWORD n = 0;
  const bool read = ReadFile(file, text, sizeof text - 1, &n, nullptr) != 0;
  CloseHandle(file);
  if (read && n > 0 && std::strtoul(text, nullptr, 10) == GetCurrentProcessId()) DeleteFileA(path.c_str());
}

// Tells that the daemon serves: writes the pid file and prints `line` on standard output, ending
// in "\n" alone as on Linux, so that a script reading it gets the same bytes. False when it cannot
// be done.
bool announce(const std::string& line, const daemon_options& options) {
  if (!options.pid_file.empty() && !write_pid_file(options.pid_file, GetCurrentProcessId())) return false;
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return true;
}

bool set_nonblocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

connection_end serve_stream(device_server& server, socket_handle fd, socket_handle listener,
                            std::chrono::milliseconds idle_limit, bool idle_needs_state) {
  stream_pump pump(server, idle_limit, idle_needs_state);
  while (!stop_requested) {
    if (const auto end = pump.step()) return *end;
    const auto events =
        static_cast<SHORT>((pump.wants_read() ? POLLRDNORM : 0) | (pump.wants_write() ? POLLWRNORM : 0));
    WSAPOLLFD fds[2] = {{fd, events, 0}, {listener, POLLRDNORM, 0}};
    const int ready = WSAPoll(fds, listener != no_socket ? 2 : 1, pump.wait_ms());
    if (ready == SOCKET_ERROR && WSAGetLastError() != WSAEINTR) return connection_end::closed;
    if (ready <= 0) continue;
    if (listener != no_socket && (fds[1].revents & POLLRDNORM)) {
      // A host that connects just after the last one hung up finds the device free: the hang-up
      // may still wait unread, and the new connection stays queued for the next session.
      char next = 0;
      if (recv(fd, &next, 1, MSG_PEEK) == 0) return connection_end::closed;
      const SOCKET other = accept(listener, nullptr, nullptr);
      if (other != INVALID_SOCKET) closesocket(other);
    }
    if (fds[0].revents & POLLRDNORM) {
      const int n =
          recv(fd, reinterpret_cast<char*>(pump.read_buffer()), static_cast<int>(pump.read_capacity()), 0);
      if (n > 0) {
        pump.received(static_cast<size_t>(n));
      } else if (n == 0 || (WSAGetLastError() != WSAEWOULDBLOCK && WSAGetLastError() != WSAEINTR)) {
        return connection_end::closed;
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      return connection_end::closed;
    }
    if (fds[0].revents & POLLWRNORM) {
      size_t size = 0;
      const uint8_t* pending = pump.pending(size);
      const int n =
          size > 0 ? send(fd, reinterpret_cast<const char*>(pending), static_cast<int>(size), 0) : 0;
      if (n > 0) {
        pump.sent(static_cast<size_t>(n));
      } else if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK && WSAGetLastError() != WSAEINTR) {
        return connection_end::closed;
      }
    }
  }
  return connection_end::stop;
}

int serve_serial(device_server&, const std::string&, const daemon_options&) {
  std::fprintf(stderr,
               "zuv-emulator: serving over a pseudo-terminal (--serial) is available only on Linux\n");
  return 1;
}

namespace {

// A non-blocking socket of `type` bound to `host`:`port`; `line` tells what it serves
// ("zuv-emulator: serving tcp|udp HOST:PORT"). INVALID_SOCKET after printing why not.
SOCKET bind_socket(const std::string& host, uint16_t port, int type, bool allow_remote, std::string& line) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* addresses = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0 ||
      addresses == nullptr) {
    std::fprintf(stderr, "zuv-emulator: cannot resolve %s\n", host.c_str());
    return INVALID_SOCKET;
  }
  if (!allow_remote && !is_loopback(addresses->ai_addr)) {
    std::fprintf(stderr,
                 "zuv-emulator: %s is not a loopback address; whoever reaches it drives the device, "
                 "firmware updates included. Give --allow-remote to serve it all the same.\n",
                 host.c_str());
    freeaddrinfo(addresses);
    return INVALID_SOCKET;
  }
  // Not inherited by any process this one starts, as with SOCK_CLOEXEC.
  const SOCKET s =
      WSASocketW(addresses->ai_family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET) {
    // No other socket may bind the port while the daemon holds it, whatever options it sets:
    // on Windows SO_REUSEADDR would let one take over the port, connections or datagrams.
    const BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    // An IPv6 address serves IPv4-mapped hosts too, as on Linux.
    const DWORD v6_only = 0;
    if (addresses->ai_family == AF_INET6) {
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only), sizeof v6_only);
    }
    if (type == SOCK_DGRAM) {
      // A datagram sent to a host that has gone makes the next receive fail with WSAECONNRESET
      // unless told otherwise; a vanished host must not disturb the loop.
      BOOL report_resets = FALSE;
      DWORD returned = 0;
      WSAIoctl(s, SIO_UDP_CONNRESET, &report_resets, sizeof report_resets, nullptr, 0, &returned, nullptr,
               nullptr);
    }
  }
  if (s == INVALID_SOCKET || !set_nonblocking(s) ||
      bind(s, addresses->ai_addr, static_cast<int>(addresses->ai_addrlen)) != 0 ||
      (type == SOCK_STREAM && listen(s, 4) != 0)) {
    const DWORD error = static_cast<DWORD>(WSAGetLastError());
    std::fprintf(stderr, "zuv-emulator: cannot bind %s:%u: %s\n", host.c_str(), port,
                 system_message(error).c_str());
    if (s != INVALID_SOCKET) closesocket(s);
    freeaddrinfo(addresses);
    return INVALID_SOCKET;
  }
  freeaddrinfo(addresses);
  sockaddr_storage bound{};
  int length = sizeof bound;
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);
  line =
      std::string("zuv-emulator: serving ") + (type == SOCK_STREAM ? "tcp " : "udp ") + address_text(bound);
  return s;
}

// What every serving loop does first: Winsock, the console's stop events, and the refusal of what
// Windows does not offer. False after printing why not.
bool start_serving(const daemon_options& options) {
  if (options.background) {
    std::fprintf(stderr, "zuv-emulator: --background is available only on Linux\n");
    return false;
  }
  install_console_handler();
  return winsock_started();
}

}  // namespace

int serve_tcp(device_server& server, const std::string& host, uint16_t port, const daemon_options& options) {
  if (!start_serving(options)) return 1;
  const loop_end_notice notice;
  std::string line;
  const SOCKET listener = bind_socket(host, port, SOCK_STREAM, options.allow_remote, line);
  if (listener == INVALID_SOCKET) return 1;
  if (!announce(line, options)) {
    closesocket(listener);
    return 1;
  }
  const BOOL on = TRUE;
  while (!stop_requested) {
    WSAPOLLFD p{listener, POLLRDNORM, 0};
    if (WSAPoll(&p, 1, poll_interval_ms) <= 0) continue;
    const SOCKET connection = accept(listener, nullptr, nullptr);
    if (connection == INVALID_SOCKET) continue;
    SetHandleInformation(reinterpret_cast<HANDLE>(connection), HANDLE_FLAG_INHERIT, 0);
    if (!set_nonblocking(connection)) {
      closesocket(connection);
      continue;
    }
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    server.new_session();
    serve_stream(server, connection, listener, options.idle_limit, false);
    closesocket(connection);
  }
  closesocket(listener);
  remove_pid_file(options.pid_file);
  return 0;
}

int serve_udp(device_server& server, const std::string& host, uint16_t port, const daemon_options& options) {
  if (!start_serving(options)) return 1;
  const loop_end_notice notice;
  std::string line;
  const SOCKET s = bind_socket(host, port, SOCK_DGRAM, options.allow_remote, line);
  if (s == INVALID_SOCKET) return 1;
  if (!announce(line, options)) {
    closesocket(s);
    return 1;
  }
  datagram_gate gate(options.idle_limit);
  sockaddr_storage host_address{};
  int host_length = 0;
  // One byte more than any host's datagram, so that a larger one shows and is dropped.
  std::vector<uint8_t> datagram(max_datagram_size + 1);
  while (!stop_requested) {
    if (server.link_dropped()) {
      gate.end_session();
      host_length = 0;
      server.new_session();
    }
    const bool writing = host_length > 0 && server.has_output();
    WSAPOLLFD p{s, static_cast<SHORT>(POLLRDNORM | (writing ? POLLWRNORM : 0)), 0};
    const int ready = WSAPoll(&p, 1, poll_interval_ms);
    if (ready == SOCKET_ERROR && WSAGetLastError() != WSAEINTR) break;
    if (ready <= 0) continue;
    for (int taken = 0; (p.revents & POLLRDNORM) && taken < datagrams_per_round; ++taken) {
      sockaddr_storage from{};
      int from_length = sizeof from;
      const int n = recvfrom(s, reinterpret_cast<char*>(datagram.data()), static_cast<int>(datagram.size()),
                             0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n == SOCKET_ERROR) {
        // Larger than the buffer: dropped, as a too large one is below. A reset from a host that
        // has gone, should the system report one all the same, is no reason to stop taking.
        const int error = WSAGetLastError();
        if (error == WSAEMSGSIZE || error == WSAECONNRESET) continue;
        break;
      }
      const auto size = static_cast<size_t>(n);
      if (size == 0 || size > max_datagram_size) continue;
      switch (gate.admit(address_key(from), datagram.data(), size, clock::now())) {
        case datagram_gate::verdict::serve_new_host:
          host_address = from;
          host_length = from_length;
          server.new_session();
          server.receive(datagram.data(), size);
          break;
        case datagram_gate::verdict::serve:
          server.receive(datagram.data(), size);
          break;
        case datagram_gate::verdict::challenge:
          sendto(s, reinterpret_cast<const char*>(gate.challenge().data()),
                 static_cast<int>(gate.challenge().size()), 0, reinterpret_cast<const sockaddr*>(&from),
                 from_length);
          break;
        case datagram_gate::verdict::drop:
          break;
      }
    }
    if (p.revents & POLLWRNORM) {
      const uint8_t* data = nullptr;
      size_t size = 0;
      while (server.next_datagram(data, size)) {
        const int n = sendto(s, reinterpret_cast<const char*>(data), static_cast<int>(size), 0,
                             reinterpret_cast<const sockaddr*>(&host_address), host_length);
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) break;
        server.datagram_sent();  // sent, or lost as a datagram may be
      }
    }
  }
  closesocket(s);
  remove_pid_file(options.pid_file);
  return 0;
}

}  // namespace zuv
