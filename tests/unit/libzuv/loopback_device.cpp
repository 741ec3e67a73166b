/*
 * Runs an emulated device behind a real pseudo-terminal or loopback socket, so that a test can
 * open it by name. The constructor sets up the link and its name, then starts a thread in serve(),
 * which moves bytes between the descriptor and the device_server until the destructor sets stop_.
 * Requests are decoded a second time on the side, just to count them. Meanwhile the test's thread
 * reads the atomic counters, and hosts_gone_ under mutex_.
 */
#include "tests/unit/libzuv/loopback_device.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

using namespace std::chrono_literals;

loopback_device::loopback_device(served_link kind, bool answering) : kind_(kind) {
  std::string error;
  if (!zuv::parse_emulator_settings("startup_ms=0", settings_, error)) throw std::runtime_error(error);
  device_ = std::make_unique<zuv::emulated_device>(settings_, 10s);
  server_ = std::make_unique<zuv::device_server>(
      *device_, settings_, kind == served_link::udp ? zuv::link_kind::datagram : zuv::link_kind::stream);
  if (kind == served_link::pty) {
    fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char path[128];
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0 || ptsname_r(fd_, path, sizeof path) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    terminal_ = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0) throw std::runtime_error("cannot open the pseudo-terminal's terminal side");
    name_ = path;
  } else {
    const bool udp = kind == served_link::udp;
    const int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address still has port 0, so bind picks a free port, and getsockname reads it back for
    // name_.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (!udp && listen(fd, 4) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a loopback socket");
    }
    (udp ? fd_ : listener_) = fd;
    name_ = (udp ? "udp:127.0.0.1:" : "127.0.0.1:") + std::to_string(ntohs(address.sin_port));
  }
  // Started last, because serve() uses the descriptors and the server set up above.
  if (answering) thread_ = std::thread([this] { serve(); });
}

loopback_device::~loopback_device() {
  // An idle serve() sees this after at most one 20 ms poll. The join comes before the closes, so
  // the thread cannot use a closed descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (const int fd : {listener_, fd_, terminal_}) {
    if (fd >= 0) close(fd);
  }
}

bool loopback_device::wait_for_host_gone(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // hosts_gone_ is never reset, so this returns true at once if a host left before the call.
  return changed_.wait_for(lock, limit, [this] { return hosts_gone_ > 0; });
}

void loopback_device::count_requests(const uint8_t* data, size_t size, bool whole_datagram) {
  // A datagram is decoded on its own, without leftovers of the one before; a stream read may end
  // inside a frame, so there the decoder's state is kept.
  if (whole_datagram) requests_.clear();
  requests_.feed(data, size, [this](const zuv::frame& f) {
    if (f.type == zuv::frame_type::request) ++received_[f.op & 15];
  });
}

// Hands stream bytes to the server, keeping what it does not take yet.
void loopback_device::take(const uint8_t* data, size_t size) {
  // With 100 bytes kept, 50 new and 120 taken, 30 stay for the next call. A call with size 0 just
  // offers the kept bytes again.
  unread_.insert(unread_.end(), data, data + size);
  const size_t taken = server_->receive(unread_.data(), unread_.size());
  unread_.erase(unread_.begin(), unread_.begin() + static_cast<long>(taken));
}

void loopback_device::serve() {
  std::vector<uint8_t> in(1 << 16);
  while (!stop_) {
    if (kind_ == served_link::tcp && fd_ < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        fd_ = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        server_->new_session();
        requests_.clear();
      }
      continue;
    }
    // POLLOUT is asked for only when something can be sent; otherwise a writable descriptor would
    // end each poll at once and the loop would spin. UDP output waits until a host address is
    // known.
    const bool writing = server_->has_output() && (kind_ != served_link::udp || !host_address_.empty());
    pollfd p{fd_, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 20) <= 0) continue;
    if (!unread_.empty()) take(nullptr, 0);
    if (p.revents & POLLIN) {
      if (kind_ == served_link::udp) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const ssize_t n =
            recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n <= 0) continue;
        const auto size = static_cast<size_t>(n);
        // Counted before the gate decides, so dropped and challenged datagrams add to received()
        // too.
        count_requests(in.data(), size, true);
        const std::string key(reinterpret_cast<const char*>(&from), from_length);
        switch (gate_.admit(key, in.data(), size, zuv::datagram_gate::clock::now())) {
          case zuv::datagram_gate::verdict::serve_new_host:
            // Replies go to this host from now on; a challenge goes to its sender without changing
            // that.
            host_address_.assign(reinterpret_cast<const uint8_t*>(&from),
                                 reinterpret_cast<const uint8_t*>(&from) + from_length);
            server_->new_session();
            server_->receive(in.data(), size);
            break;
          case zuv::datagram_gate::verdict::serve:
            server_->receive(in.data(), size);
            break;
          case zuv::datagram_gate::verdict::challenge:
            sendto(fd_, gate_.challenge().data(), gate_.challenge().size(), 0,
                   reinterpret_cast<const sockaddr*>(&from), from_length);
            break;
          case zuv::datagram_gate::verdict::drop:
            break;
        }
      } else {
        const ssize_t n = read(fd_, in.data(), in.size());
        if (n > 0) {
          count_requests(in.data(), static_cast<size_t>(n), false);
          take(in.data(), static_cast<size_t>(n));
        } else if (kind_ == served_link::tcp && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
          close(fd_);  // the host went: wait for the next one
          fd_ = -1;
          // Part of a frame from the old host must not run into the next host's bytes.
          unread_.clear();
          std::lock_guard lock(mutex_);
          ++hosts_gone_;
          changed_.notify_all();
          continue;
        }
      }
    }
    if (kind_ == served_link::udp) {
      const uint8_t* data = nullptr;
      size_t size = 0;
      while (!host_address_.empty() && server_->next_datagram(data, size)) {
        sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(host_address_.data()),
               static_cast<socklen_t>(host_address_.size()));
        // Marked as sent whatever sendto returned: a failed send is simply lost, as UDP allows,
        // and the loop moves on.
        server_->datagram_sent();
      }
    } else if (server_->has_output()) {
      size_t size = 0;
      const uint8_t* data = server_->pending_output(1 << 16, size);
      // The write may take fewer bytes than offered, or none; only those written are reported as
      // sent, and the rest wait for a later round.
      const ssize_t n = size > 0 ? write(fd_, data, size) : 0;
      if (n > 0) server_->sent(static_cast<size_t>(n));
    }
  }
}
