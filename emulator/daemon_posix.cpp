/*
 * Carries bytes between a device_server and one host at a time, over a pseudo-terminal, TCP or
 * UDP. Each serving function installs the signal handlers, opens its descriptor and loops on
 * poll() until stop_requested is set. Serial and TCP pass a connected descriptor to
 * serve_stream(), while UDP runs its own loop because it must check the sender of every datagram.
 * After a link drop, serial builds a new terminal pair, TCP closes the connection and UDP forgets
 * its host.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "emulator/daemon.h"

namespace zuv {

namespace {

// Written by the signal handler and read by the loops, hence volatile and of a type that is
// written in one step.
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

void install_signal_handlers() {
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // With SIGPIPE ignored, writing to a connection the host has closed fails with an error that
  // serve_stream() handles, instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

// The timeout matters when a signal lands between the test of stop_requested and poll(): it then
// interrupts nothing, and only the timeout brings the loop back to its test.
constexpr int poll_interval_ms = 200;  // how late a stop signal may be noticed at most
constexpr size_t io_size = 1 << 18;

}  // namespace

connection_end serve_stream(device_server& server, int fd, int listener) {
  std::vector<uint8_t> in(io_size);
  while (!stop_requested) {
    if (server.link_dropped()) return connection_end::dropped;
    const bool writing = server.has_output();
    // POLLOUT is requested only while output waits. An idle link is nearly always writable, so
    // asking for it every time would make poll() return at once and the loop spin.
    pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0}, {listener, POLLIN, 0}};
    const int ready = poll(fds, listener >= 0 ? 2 : 1, poll_interval_ms);
    if (ready < 0 && errno != EINTR) return connection_end::closed;
    if (ready <= 0) continue;
    if (listener >= 0 && (fds[1].revents & POLLIN)) {
      // Accepting and closing at once tells a second host that it is turned away; otherwise it
      // would sit in the backlog as if connected.
      const int other = accept(listener, nullptr, nullptr);
      if (other >= 0) close(other);
    }
    // Input is read before a hang-up is considered, so bytes the host sent just before closing
    // still reach the server.
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(fd, in.data(), in.size());
      if (n > 0) {
        server.receive(in.data(), static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A read of 0 bytes is the end of the stream. EAGAIN and EINTR are no failure and lead to
        // another round.
        return connection_end::closed;
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      return connection_end::closed;
    }
    if (fds[0].revents & POLLOUT) {
      size_t size = 0;
      const uint8_t* pending = server.pending_output(io_size, size);
      const ssize_t n = size > 0 ? write(fd, pending, size) : 0;
      if (n > 0) {
        // write() may take only part of what was offered, so only the n bytes it accepted are
        // reported as sent.
        server.sent(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return connection_end::closed;
      }
    }
  }
  return connection_end::stop;
}

namespace {

// A pseudo-terminal pair in raw mode. The daemon keeps the terminal side open too, so that a host
// closing it is no hang-up and the pair lives across hosts.
struct pseudo_terminal {
  // -1 means not open, which lets close_pseudo_terminal() clean up a pair that was only partly set
  // up.
  int controller = -1;
  int terminal = -1;
  std::string terminal_path;
};

// On failure the descriptors opened so far stay in `pty`, and the caller must close them.
bool open_pseudo_terminal(pseudo_terminal& pty) {
  // Non-blocking, so that serve_stream() never hangs in a read or write; O_NOCTTY keeps the pair
  // from becoming the daemon's controlling terminal.
  pty.controller = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (pty.controller < 0 || grantpt(pty.controller) != 0 || unlockpt(pty.controller) != 0) return false;
  char name[128];
  if (ptsname_r(pty.controller, name, sizeof name) != 0) return false;
  pty.terminal_path = name;
  pty.terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.terminal < 0) return false;
  termios settings{};
  tcgetattr(pty.terminal, &settings);
  // Raw mode turns off echo, line editing and newline translation, which would alter binary frames
  // or send them back.
  cfmakeraw(&settings);
  return tcsetattr(pty.terminal, TCSANOW, &settings) == 0;
}

void close_pseudo_terminal(pseudo_terminal& pty) {
  if (pty.terminal >= 0) close(pty.terminal);
  if (pty.controller >= 0) close(pty.controller);
  // Resetting the descriptors to -1 makes a second call harmless, as when the pair cannot be
  // rebuilt after a drop.
  pty = pseudo_terminal{};
}

// Points `path` at the terminal side, replacing an earlier symlink but never another file.
bool publish(const std::string& path, const std::string& target) {
  struct stat existing{};
  // lstat() examines the link itself, so a symlink left dangling by an earlier run is found and
  // replaced as well.
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISLNK(existing.st_mode)) {
      std::fprintf(stderr, "zuv-emulator: %s exists and is not a symlink\n", path.c_str());
      return false;
    }
    unlink(path.c_str());
  }
  if (symlink(target.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "zuv-emulator: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int serve_serial(device_server& server, const std::string& path) {
  install_signal_handlers();
  pseudo_terminal pty;
  if (!open_pseudo_terminal(pty) || !publish(path, pty.terminal_path)) {
    std::fprintf(stderr, "zuv-emulator: cannot set up a pseudo-terminal\n");
    close_pseudo_terminal(pty);
    return 1;
  }
  std::printf("zuv-emulator: serving serial %s -> %s\n", path.c_str(), pty.terminal_path.c_str());
  // Standard output is block-buffered when it is a pipe; without the flush, a program waiting for
  // this line would not see it.
  std::fflush(stdout);
  int status = 0;
  while (!stop_requested) {
    // After any other ending the same pair is served again, and a stop request ends the loop
    // through its condition.
    if (serve_stream(server, pty.controller, -1) != connection_end::dropped) continue;
    // The drop fault: a new pair, so the host sees its line fail; the path then names the new one.
    close_pseudo_terminal(pty);
    server.new_session();
    if (!open_pseudo_terminal(pty) || !publish(path, pty.terminal_path)) {
      status = 1;
      break;
    }
  }
  close_pseudo_terminal(pty);
  unlink(path.c_str());
  return status;
}

namespace {

// A socket of `type` bound to `host`:`port`, announced on standard output as served
// ("zuv-emulator: serving tcp|udp HOST:PORT"); -1 after printing why not.
int bind_and_announce(const std::string& host, uint16_t port, int type) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* addresses = nullptr;
  // AF_UNSPEC admits both IPv4 and IPv6 hosts, but only the first address found is tried.
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0 || addresses == nullptr) {
    std::fprintf(stderr, "zuv-emulator: cannot resolve %s\n", host.c_str());
    return -1;
  }
  const int fd = socket(addresses->ai_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // A listener may take over its port from connections still in TIME_WAIT. Not for UDP, where
  // the option would let another socket bind the same port and share the device's datagrams.
  const int on = 1;
  if (fd >= 0 && type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || bind(fd, addresses->ai_addr, addresses->ai_addrlen) != 0 ||
      (type == SOCK_STREAM && listen(fd, 4) != 0)) {
    std::fprintf(stderr, "zuv-emulator: cannot bind %s:%u: %s\n", host.c_str(), port, std::strerror(errno));
    if (fd >= 0) close(fd);
    freeaddrinfo(addresses);
    return -1;
  }
  freeaddrinfo(addresses);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // For port 0 the system picks the port, so the announced one is read back from the socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  char address[INET6_ADDRSTRLEN] = "";
  uint16_t bound_port = 0;
  if (bound.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&bound);
    inet_ntop(AF_INET, &v4->sin_addr, address, sizeof address);
    bound_port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&bound);
    inet_ntop(AF_INET6, &v6->sin6_addr, address, sizeof address);
    bound_port = ntohs(v6->sin6_port);
  }
  std::printf("zuv-emulator: serving %s %s:%u\n", type == SOCK_STREAM ? "tcp" : "udp", address, bound_port);
  std::fflush(stdout);
  return fd;
}

// Comparing raw bytes works because the receive buffer is zeroed before each recvfrom(), so bytes
// the kernel leaves unwritten match too.
bool same_address(const sockaddr_storage& a, socklen_t a_length, const sockaddr_storage& b, socklen_t b_length) {
  return a_length == b_length && std::memcmp(&a, &b, a_length) == 0;
}

}  // namespace

int serve_tcp(device_server& server, const std::string& host, uint16_t port) {
  install_signal_handlers();
  const int listener = bind_and_announce(host, port, SOCK_STREAM);
  if (listener < 0) return 1;
  const int on = 1;

  while (!stop_requested) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, poll_interval_ms) <= 0) continue;
    const int connection = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Sends small answers at once instead of letting the system hold them back to merge with later
    // ones.
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Each connection starts afresh, so half a request from the previous host cannot run into the
    // first bytes of this one.
    server.new_session();
    serve_stream(server, connection, listener);
    close(connection);
  }
  close(listener);
  return 0;
}

int serve_udp(device_server& server, const std::string& host, uint16_t port) {
  install_signal_handlers();
  const int fd = bind_and_announce(host, port, SOCK_DGRAM);
  if (fd < 0) return 1;

  // The host is whoever greeted last: a device answers one host at a time, and datagrams from
  // anyone else are dropped unless they greet it.
  sockaddr_storage host_address{};
  // A length of 0 means there is no host: nothing is sent, and only a greeting is accepted.
  socklen_t host_length = 0;
  // 65536 bytes exceed the largest UDP payload, so no datagram is cut short.
  std::vector<uint8_t> datagram(1 << 16);
  while (!stop_requested) {
    if (server.link_dropped()) {
      // With its address forgotten, even the same host must greet again before it is served.
      host_length = 0;
      server.new_session();
    }
    const bool writing = host_length > 0 && server.has_output();
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int ready = poll(&p, 1, poll_interval_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (p.revents & POLLIN) {
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = recvfrom(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                 &from_length);
      if (n > 0) {
        const auto size = static_cast<size_t>(n);
        // Datagrams from the current host, greetings included, go straight to the server; only a
        // greeting from another address starts a new session here.
        if (host_length > 0 && same_address(from, from_length, host_address, host_length)) {
          server.receive(datagram.data(), size);
        } else if (holds_greeting(datagram.data(), size)) {
          host_address = from;
          host_length = from_length;
          server.new_session();
          server.receive(datagram.data(), size);
        }
      }
    }
    if (p.revents & POLLOUT) {
      const uint8_t* data = nullptr;
      size_t size = 0;
      while (server.next_datagram(data, size)) {
        const ssize_t n = sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&host_address), host_length);
        // When the socket is full the datagram is not marked as sent, and the loop goes back to
        // poll() until there is room.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        server.datagram_sent();  // sent, or lost as a datagram may be
      }
    }
  }
  close(fd);
  return 0;
}

}  // namespace zuv
