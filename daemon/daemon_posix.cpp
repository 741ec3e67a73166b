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

#include "daemon/daemon.h"
#include "daemon/datagram_gate.h"
#include "daemon/stream_pump.h"
#include "emulated/device_clock.h"
#include "net/bound_socket.h"
#include "net/socket_address.h"

namespace zuv {

namespace {

using clock = std::chrono::steady_clock;

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) {
  stop_requested = 1;
  interrupt_waits();  // a device waiting for its generator gives up at once
}

void install_signal_handlers() {
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Writes the process id to `path`, replacing what was there; no symlink is followed.
bool write_pid_file(const std::string& path, pid_t pid) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "zuv-emulator: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const std::string text = std::to_string(pid) + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written;
}

// Removes the pid file if it still names this process.
void remove_pid_file(const std::string& path) {
  if (path.empty()) return;
  char text[32] = "";
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n > 0 && std::atol(text) == static_cast<long>(getpid())) unlink(path.c_str());
}

// Tells that the daemon serves: prints `line` on standard output and writes the pid file. In the
// background, the parent does so for its child once the child is set up, and exits; the child
// goes on serving, detached from the terminal. False when it cannot be done.
bool announce(const std::string& line, const daemon_options& options) {
  if (!options.background) {
    if (!options.pid_file.empty() && !write_pid_file(options.pid_file, getpid())) return false;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return true;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "zuv-emulator: cannot fork: %s\n", std::strerror(errno));
    return false;
  }
  if (child > 0) {
    // Everything the child serves with is already bound, open and published: a host that starts
    // after this line is served.
    if (!options.pid_file.empty() && !write_pid_file(options.pid_file, child)) {
      kill(child, SIGTERM);
      _exit(1);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  setsid();
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    close(null);
  }
  return true;
}

}  // namespace

connection_end serve_stream(device_server& server, socket_handle fd, socket_handle listener,
                            std::chrono::milliseconds idle_limit, bool idle_needs_state) {
  stream_pump pump(server, idle_limit, idle_needs_state);
  while (!stop_requested) {
    if (const auto end = pump.step()) return *end;
    const auto events = static_cast<short>((pump.wants_read() ? POLLIN : 0) | (pump.wants_write() ? POLLOUT : 0));
    pollfd fds[2] = {{fd, events, 0}, {listener, POLLIN, 0}};
    const int ready = poll(fds, listener >= 0 ? 2 : 1, pump.wait_ms());
    if (ready < 0 && errno != EINTR) return connection_end::closed;
    if (ready <= 0) continue;
    if (listener >= 0 && (fds[1].revents & POLLIN)) {
      // A host that connects just after the last one hung up finds the device free: the hang-up
      // may still wait unread, and the new connection stays queued for the next session.
      char next = 0;
      if (recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return connection_end::closed;
      const int other = accept(listener, nullptr, nullptr);
      if (other >= 0) close(other);
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(fd, pump.read_buffer(), pump.read_capacity());
      if (n > 0) {
        pump.received(static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return connection_end::closed;
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      return connection_end::closed;
    }
    if (fds[0].revents & POLLOUT) {
      size_t size = 0;
      const uint8_t* pending = pump.pending(size);
      const ssize_t n = size > 0 ? write(fd, pending, size) : 0;
      if (n > 0) {
        pump.sent(static_cast<size_t>(n));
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
  int controller = -1;
  int terminal = -1;
  std::string terminal_path;
};

bool open_pseudo_terminal(pseudo_terminal& pty) {
  pty.controller = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (pty.controller < 0 || grantpt(pty.controller) != 0 || unlockpt(pty.controller) != 0) return false;
  char name[128];
  if (ptsname_r(pty.controller, name, sizeof name) != 0) return false;
  pty.terminal_path = name;
  pty.terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.terminal < 0) return false;
  termios settings{};
  tcgetattr(pty.terminal, &settings);
  cfmakeraw(&settings);
  return tcsetattr(pty.terminal, TCSANOW, &settings) == 0;
}

void close_pseudo_terminal(pseudo_terminal& pty) {
  if (pty.terminal >= 0) close(pty.terminal);
  if (pty.controller >= 0) close(pty.controller);
  pty = pseudo_terminal{};
}

// Points `path` at the terminal side, replacing an earlier symlink but never another file.
bool publish(const std::string& path, const std::string& target) {
  struct stat existing{};
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISLNK(existing.st_mode)) {
      std::fprintf(stderr, "zuv-emulator: %s exists and is not a symlink\n", path.c_str());
      return false;
    }
  }
  // Made aside and renamed over the old one, so that the path never goes missing for a host.
  const std::string fresh = path + ".new-" + std::to_string(getpid());
  unlink(fresh.c_str());
  if (symlink(target.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "zuv-emulator: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    unlink(fresh.c_str());
    return false;
  }
  return true;
}

}  // namespace

int serve_serial(device_server& server, const std::string& path, const daemon_options& options) {
  install_signal_handlers();
  pseudo_terminal pty;
  if (!open_pseudo_terminal(pty) || !publish(path, pty.terminal_path)) {
    std::fprintf(stderr, "zuv-emulator: cannot set up a pseudo-terminal\n");
    close_pseudo_terminal(pty);
    return 1;
  }
  if (!announce("zuv-emulator: serving serial " + path + " -> " + pty.terminal_path, options)) {
    close_pseudo_terminal(pty);
    unlink(path.c_str());
    return 1;
  }
  int status = 0;
  while (!stop_requested) {
    const connection_end end = serve_stream(server, pty.controller, -1, options.idle_limit, true);
    if (end != connection_end::dropped && end != connection_end::idle) continue;
    // The drop fault, or a host that left requests or answers behind and went quiet: a new pair,
    // so that whoever holds the old one loses it. The path names the new one before the old one
    // hangs up, so that a host that opens it on the hang-up finds the new one.
    pseudo_terminal fresh;
    const bool replaced = open_pseudo_terminal(fresh) && publish(path, fresh.terminal_path);
    close_pseudo_terminal(pty);
    pty = fresh;
    server.new_session();
    if (!replaced) {
      status = 1;
      break;
    }
  }
  close_pseudo_terminal(pty);
  unlink(path.c_str());
  remove_pid_file(options.pid_file);
  return status;
}

namespace {

// A socket of `type` bound to `host`:`port`; `line` tells what it serves ("zuv-emulator: serving
// tcp|udp HOST:PORT"). -1 after printing why not.
int bind_socket(const std::string& host, uint16_t port, int type, bool allow_remote, std::string& line) {
  const bound_socket socket = zuv::bind_socket(host, port, type, SOCK_NONBLOCK, allow_remote);
  switch (socket.result) {
    case bound_socket::outcome::unresolved:
      std::fprintf(stderr, "zuv-emulator: cannot resolve %s\n", host.c_str());
      return -1;
    case bound_socket::outcome::not_loopback:
      std::fprintf(stderr,
                   "zuv-emulator: %s is not a loopback address; whoever reaches it drives the device, "
                   "firmware updates included. Give --allow-remote to serve it all the same.\n",
                   host.c_str());
      return -1;
    case bound_socket::outcome::failed:
      std::fprintf(stderr, "zuv-emulator: cannot bind %s:%u: %s\n", host.c_str(), port,
                   std::strerror(socket.error_number));
      return -1;
    case bound_socket::outcome::bound:
      break;
  }
  line = std::string("zuv-emulator: serving ") + (type == SOCK_STREAM ? "tcp " : "udp ") + socket.address;
  return socket.fd;
}

}  // namespace

int serve_tcp(device_server& server, const std::string& host, uint16_t port, const daemon_options& options) {
  install_signal_handlers();
  std::string line;
  const int listener = bind_socket(host, port, SOCK_STREAM, options.allow_remote, line);
  if (listener < 0) return 1;
  if (!announce(line, options)) {
    close(listener);
    return 1;
  }
  const int on = 1;
  while (!stop_requested) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, poll_interval_ms) <= 0) continue;
    const int connection = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) continue;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    server.new_session();
    serve_stream(server, connection, listener, options.idle_limit, false);
    close(connection);
  }
  close(listener);
  remove_pid_file(options.pid_file);
  return 0;
}

int serve_udp(device_server& server, const std::string& host, uint16_t port, const daemon_options& options) {
  install_signal_handlers();
  std::string line;
  const int fd = bind_socket(host, port, SOCK_DGRAM, options.allow_remote, line);
  if (fd < 0) return 1;
  if (!announce(line, options)) {
    close(fd);
    return 1;
  }
  datagram_gate gate(options.idle_limit);
  sockaddr_storage host_address{};
  socklen_t host_length = 0;
  // One byte more than any host's datagram, so that a larger one shows and is dropped.
  std::vector<uint8_t> datagram(max_datagram_size + 1);
  while (!stop_requested) {
    if (server.link_dropped()) {
      gate.end_session();
      host_length = 0;
      server.new_session();
    }
    const bool writing = host_length > 0 && server.has_output();
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int ready = poll(&p, 1, poll_interval_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int taken = 0; (p.revents & POLLIN) && taken < datagrams_per_round; ++taken) {
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = recvfrom(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) break;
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
          sendto(fd, gate.challenge().data(), gate.challenge().size(), 0, reinterpret_cast<const sockaddr*>(&from),
                 from_length);
          break;
        case datagram_gate::verdict::drop:
          break;
      }
    }
    if (p.revents & POLLOUT) {
      const uint8_t* data = nullptr;
      size_t size = 0;
      while (server.next_datagram(data, size)) {
        const ssize_t n = sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&host_address), host_length);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        server.datagram_sent();  // sent, or lost as a datagram may be
      }
    }
  }
  close(fd);
  remove_pid_file(options.pid_file);
  return 0;
}

}  // namespace zuv
