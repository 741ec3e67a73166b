#include "provider/share_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "provider/draw_lock.h"
#include "share/share_protocol.h"

namespace zuv::provider {

namespace {

using clock = share_client::clock;

namespace code = share::request_code;
constexpr size_t largest_egd_read = 255;
constexpr uint32_t full_entropy_thousandths = 8000;

int milliseconds_left(clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits until `events` may be had on `fd`, or the deadline has passed (false). An error or hang-up
// counts as ready: the call that follows says what it is.
bool wait_for(int fd, short events, clock::time_point deadline) {
  for (;;) {
    pollfd ready{fd, events, 0};
    const int r = poll(&ready, 1, milliseconds_left(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;
  }
}

std::string error_text(int number) { return std::strerror(number); }

}  // namespace

share_client::share_client(std::string path, uid_t trusted_uid)
    : path_(std::move(path)), trusted_uid_(trusted_uid) {}

share_client::~share_client() { close_connection(); }

bool share_client::still_ours() const {
  struct stat now {};
  return fstat(fd_, &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == device_ && now.st_ino == inode_;
}

void share_client::close_connection() {
  if (fd_ < 0) return;
  if (still_ours()) {
    // A child's copy of its parent's connection is only closed: the connection is the parent's,
    // and the share sees it end when the parent ends it.
    if (generation_ == fork_generation()) shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  fd_ = -1;
  credit_ = 0;
}

draw_result share_client::closed(draw_result why) {
  close_connection();
  return why;
}

draw_result share_client::connect(clock::time_point deadline) {
  if (fd_ >= 0 && (generation_ != fork_generation() || !still_ours())) close_connection();
  if (fd_ >= 0) {
    // An idle connection has nothing to read: anything there is its end, or bytes nobody asked for.
    pollfd idle{fd_, POLLIN, 0};
    if (poll(&idle, 1, 0) == 0) return {};
    close_connection();
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), std::min(path_.size(), sizeof address.sun_path - 1));
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return {failure::share_unreachable, "no socket for " + path_ + ": " + error_text(errno)};
  generation_ = fork_generation();
  struct stat socket_file {};
  fstat(fd_, &socket_file);
  device_ = socket_file.st_dev;
  inode_ = socket_file.st_ino;
  // connect() waits while the share's queue of connections is full, for as long as the send
  // timeout allows; everything after it waits in poll().
  for (;;) {
    const int left = std::max(milliseconds_left(deadline), 1);
    const timeval limit{left / 1000, left % 1000 * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    const int error = errno;
    if (error == EINTR && clock::now() < deadline) continue;
    if (error == EAGAIN || error == EINTR) {
      return closed({failure::share_timeout, "connecting to " + path_ + ": its queue stayed full"});
    }
    return closed({failure::share_unreachable, "connecting to " + path_ + ": " + error_text(error)});
  }
  if (fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) {
    return closed(
        {failure::share_unreachable, "setting up the connection to " + path_ + ": " + error_text(errno)});
  }
  if (draw_result checked = check_peer(); !checked) return closed(checked);
  uint8_t answer[4];
  const uint8_t request = code::entropy_per_byte;
  if (draw_result asked = exchange(&request, 1, answer, sizeof answer, deadline); !asked) return asked;
  const uint32_t thousandths = share::get_be32(answer);
  if (thousandths > full_entropy_thousandths) {
    return closed({failure::share_invalid, path_ + " says each byte carries " + std::to_string(thousandths) +
                                               " thousandths of a bit, more than 8000"});
  }
  if (thousandths == 0) {
    return closed({failure::not_credited, "the share at " + path_ + " says its bytes carry no entropy"});
  }
  credit_ = thousandths / 1000.0;
  return {};
}

draw_result share_client::check_peer() {
  // Anyone may create a socket in a folder they may write to: the listening side must be root's
  // (as systemd's socket activation makes it) or the trusted user's.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return {failure::share_untrusted, "reading who serves " + path_ + ": " + error_text(errno)};
  }
  if (peer.uid == 0 || peer.uid == trusted_uid_) return {};
  const std::string trusted = trusted_uid_ == 0
                                  ? "root; share_user names the one other user trusted to serve it"
                                  : "root or uid " + std::to_string(trusted_uid_) + " (share_user)";
  return {failure::share_untrusted, path_ + " is served by uid " + std::to_string(peer.uid) + " (process " +
                                        std::to_string(peer.pid) + "), not by " + trusted};
}

draw_result share_client::read(uint8_t* out, size_t size, clock::time_point deadline) {
  for (size_t done = 0; done < size;) {
    const size_t part = std::min<size_t>(size - done, share::bulk_limit);
    uint8_t request[share::longest_request] = {code::read_blocking, static_cast<uint8_t>(part)};
    size_t request_size = 2;
    if (part > largest_egd_read) {
      request[0] = code::bulk_read;
      share::put_be32(request + 1, static_cast<uint32_t>(part));
      request_size = 5;
    }
    if (draw_result r = exchange(request, request_size, out + done, part, deadline); !r) return r;
    done += part;
  }
  return {};
}

draw_result share_client::exchange(const uint8_t* request, size_t request_size, uint8_t* answer,
                                   size_t answer_size, clock::time_point deadline) {
  draw_result r = send_all(request, request_size, deadline);
  if (r) r = receive_all(answer, answer_size, deadline);
  return r ? r : closed(r);
}

draw_result share_client::send_all(const uint8_t* data, size_t size, clock::time_point deadline) {
  while (size > 0) {
    const ssize_t sent = send(fd_, data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd_, POLLOUT, deadline)) {
        return {failure::share_timeout, path_ + " took no request within the timeout"};
      }
    } else if (errno != EINTR) {
      return {failure::share_lost, "sending a request to " + path_ + ": " + error_text(errno)};
    }
  }
  return {};
}

draw_result share_client::receive_all(uint8_t* out, size_t size, clock::time_point deadline) {
  size_t got = 0;
  const auto progress = [&] {
    return " after " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
  };
  while (got < size) {
    if (!wait_for(fd_, POLLIN, deadline)) {
      return {failure::share_timeout, path_ + " did not answer within the timeout," + progress()};
    }
    const ssize_t n = recv(fd_, out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return {failure::share_lost, path_ + " closed the connection" + progress()};
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return {failure::share_lost, "reading from " + path_ + ": " + error_text(errno) + progress()};
    }
  }
  return {};
}

}  // namespace zuv::provider
