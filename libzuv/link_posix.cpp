#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <optional>

#include "device/zuv.h"
#include "libzuv/link.h"
#include "libzuv/link_descriptors.h"

namespace zuv {

namespace {

int remaining_ms(link_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - link_clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
}

// Waits for `events` on `fd` until the deadline: 0 when ready, else a result.
int32_t wait_for(int fd, short events, link_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, remaining_ms(deadline));
    if (ready > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? ZUV_OK : ZUV_ERR_LINK;
    if (ready == 0) return ZUV_ERR_TIMEOUT;
    if (errno != EINTR) return ZUV_ERR_LINK;
  }
}

// A link opened by another process: this one is a child forked since, its copy of the descriptor
// is /dev/null (link_descriptors.h), and every call fails without touching it.
bool opened_elsewhere(pid_t opener) { return getpid() != opener; }

class fd_link final : public link {
 public:
  /// `terminal`: the settings a serial line had when it was opened, given back when it closes;
  /// none for a socket.
  fd_link(int fd, std::optional<termios> terminal) : fd_(fd), terminal_(terminal) {
    struct stat info{};
    socket_ = fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
  }
  ~fd_link() override {
    // The line as it was found, and free for the next host to open; a forked child leaves the
    // line to the parent, which still owns it.
    if (terminal_ && !opened_elsewhere(opener_)) {
      tcsetattr(fd_, TCSANOW, &*terminal_);
      ioctl(fd_, TIOCNXCL);
    }
    close_link_descriptor(fd_);
  }
  fd_link(const fd_link&) = delete;
  fd_link& operator=(const fd_link&) = delete;

  int32_t write_all(const uint8_t* data, size_t size, link_clock::time_point deadline) override {
    if (opened_elsewhere(opener_)) return ZUV_ERR_LINK;
    while (size > 0) {
      // A library must not kill its host with SIGPIPE when the device closed the connection.
      const ssize_t n = socket_ ? send(fd_, data, size, MSG_NOSIGNAL) : write(fd_, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return ZUV_ERR_LINK;
      if (const int32_t r = wait_for(fd_, POLLOUT, deadline); r != ZUV_OK) return r;
    }
    return ZUV_OK;
  }

  long read_some(uint8_t* buffer, size_t size, link_clock::time_point deadline) override {
    if (opened_elsewhere(opener_)) return ZUV_ERR_LINK;
    for (;;) {
      const ssize_t n = read(fd_, buffer, size);
      if (n > 0) {
        ++counters_.read_calls;
        if (size > counters_.largest_read) counters_.largest_read = size;
        return n;
      }
      if (n == 0) return ZUV_ERR_LINK;  // the other side closed the connection
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ZUV_ERR_LINK;
      if (const int32_t r = wait_for(fd_, POLLIN, deadline); r != ZUV_OK) return r;
    }
  }

  link_counters counters() const override { return counters_; }

 private:
  int fd_;
  const pid_t opener_ = getpid();
  std::optional<termios> terminal_;
  bool socket_ = false;
  link_counters counters_;
};

// A connected UDP socket: the kernel drops datagrams from any other address or port.
class datagram_link final : public link {
 public:
  explicit datagram_link(int fd) : fd_(fd) {}
  ~datagram_link() override { close_link_descriptor(fd_); }
  datagram_link(const datagram_link&) = delete;
  datagram_link& operator=(const datagram_link&) = delete;

  int32_t write_all(const uint8_t* data, size_t size, link_clock::time_point deadline) override {
    // Nothing leaves a forked child in the parent's name: a goodbye would end its session.
    if (opened_elsewhere(opener_)) return ZUV_ERR_LINK;
    for (;;) {
      const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(size)) return ZUV_OK;
      if (n >= 0) return ZUV_ERR_LINK;  // a datagram goes whole or not at all
      if (errno == EINTR) continue;
      if (errno == ECONNREFUSED) return ZUV_ERR_REFUSED;  // nothing listens at the device's port
      if (errno != EAGAIN) return ZUV_ERR_LINK;
      if (const int32_t r = wait_for(fd_, POLLOUT, deadline); r != ZUV_OK) return r;
    }
  }

  long read_some(uint8_t* buffer, size_t size, link_clock::time_point deadline) override {
    if (opened_elsewhere(opener_)) return ZUV_ERR_LINK;
    for (;;) {
      // read() is recv() without flags on a connected socket, and like the other links' reads it
      // shows in the process's I/O counters (/proc/PID/io).
      const ssize_t n = read(fd_, buffer, size);
      if (n > 0) {
        ++counters_.read_calls;
        if (size > counters_.largest_read) counters_.largest_read = size;
        return n;
      }
      if (n == 0) continue;  // an empty datagram: nothing to decode
      if (errno == EINTR) continue;
      if (errno == ECONNREFUSED) return ZUV_ERR_REFUSED;
      if (errno != EAGAIN) return ZUV_ERR_LINK;
      if (const int32_t r = wait_for(fd_, POLLIN, deadline); r != ZUV_OK) return r;
    }
  }

  link_counters counters() const override { return counters_; }
  bool datagrams() const override { return true; }

 private:
  int fd_;
  const pid_t opener_ = getpid();
  link_counters counters_;
};

int32_t open_failure(int error) {
  switch (error) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return ZUV_ERR_NO_SUCH_DEVICE;
    case EACCES:
    case EPERM:
      return ZUV_ERR_PERMISSION;
    case ECONNREFUSED:
      return ZUV_ERR_REFUSED;
    default:
      return ZUV_ERR_CANNOT_OPEN;
  }
}

// Raw 8-bit line: no echo, no translation of any byte, no software or hardware flow control.
bool make_raw(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  settings.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF | IXANY));
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cflag &= static_cast<tcflag_t>(~CRTSCTS);
  // With at least one byte wanted, a non-blocking read says EAGAIN when nothing has come, and
  // 0 only on a hang-up; waits are made with poll() against the deadline.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  cfsetispeed(&settings, B115200);
  cfsetospeed(&settings, B115200);
  return tcsetattr(fd, TCSANOW, &settings) == 0 && tcflush(fd, TCIOFLUSH) == 0;
}

// A descriptor just made, entered in the registry at once, so that a child forked from then on
// does not keep it (only a fork between the two calls still copies it); -1, with the descriptor
// closed, when the registry is full.
int registered(int fd) {
  if (fd >= 0 && !register_link_descriptor(fd)) {
    close(fd);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

}  // namespace

int32_t open_serial_link(const std::string& path, std::unique_ptr<link>& opened) {
  // Only a character device can be a serial line: a folder, a regular file or a FIFO is refused
  // without being opened.
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) return open_failure(errno);
  if (!S_ISCHR(info.st_mode)) return ZUV_ERR_NOT_A_DEVICE;
  const int fd = registered(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) return open_failure(errno);
  termios found{};
  if (!isatty(fd) || tcgetattr(fd, &found) != 0) {  // a device that is no terminal (/dev/null)
    close_link_descriptor(fd);
    return ZUV_ERR_NOT_A_DEVICE;
  }
  // Another host holding the line: an advisory lock between cooperating programs, and the
  // terminal's exclusive mode against everyone else.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
    close_link_descriptor(fd);
    return ZUV_ERR_CANNOT_OPEN;
  }
  // From here the link owns the line: closing it, on failure as after use, gives the terminal its
  // settings back and ends the exclusive mode.
  auto serial = std::make_unique<fd_link>(fd, found);
  if (!make_raw(fd)) return ZUV_ERR_CANNOT_OPEN;
  opened = std::move(serial);
  return ZUV_OK;
}

int32_t open_tcp_link(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                      std::unique_ptr<link>& opened) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0) {
    return ZUV_ERR_NO_SUCH_DEVICE;
  }
  const link_clock::time_point deadline = link_clock::now() + timeout;
  int32_t result = ZUV_ERR_CANNOT_OPEN;
  for (addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    const int fd =
        registered(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd < 0) continue;
    int error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        const int32_t waited = wait_for(fd, POLLOUT, deadline);
        socklen_t length = sizeof error;
        error = waited == ZUV_ERR_TIMEOUT ? ETIMEDOUT : 0;
        if (waited != ZUV_ERR_TIMEOUT) getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      }
    }
    if (error == 0) {
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      opened = std::make_unique<fd_link>(fd, std::nullopt);
      result = ZUV_OK;
      break;
    }
    close_link_descriptor(fd);
    result = error == ETIMEDOUT ? ZUV_ERR_TIMEOUT : open_failure(error);
  }
  freeaddrinfo(addresses);
  return result;
}

int32_t open_udp_link(const std::string& host, uint16_t port, std::unique_ptr<link>& opened) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* addresses = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0) {
    return ZUV_ERR_NO_SUCH_DEVICE;
  }
  int32_t result = ZUV_ERR_CANNOT_OPEN;
  for (addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    const int fd =
        registered(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      opened = std::make_unique<datagram_link>(fd);
      result = ZUV_OK;
      break;
    }
    result = open_failure(errno);
    close_link_descriptor(fd);
  }
  freeaddrinfo(addresses);
  return result;
}

std::unique_ptr<link> link_from_descriptor(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  register_link_descriptor(fd);  // when the registry is full, a test's descriptor is inherited
  return std::make_unique<fd_link>(fd, std::nullopt);
}

}  // namespace zuv
