/*
 * Runs a small socket server around one poll loop. serve() accepts connections and collects their
 * bytes, answer_requests() takes whole requests off them, and send_read() picks by answer_ what
 * send_stream() sends and whether the connection goes on. lock_ guards clients_ and records_
 * between the serving thread and the test, answer_ is atomic, and a byte in the stop_ pipe ends
 * the loop.
 */
#include "tests/unit/provider/fake_share.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

fake_share::fake_share(std::string path, uint32_t thousandths)
    : fake_share(std::move(path), thousandths, true) {}

fake_share::fake_share(std::string path, uint32_t thousandths, bool in_thread)
    : path_(std::move(path)), thousandths_(thousandths) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 64) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the fake share cannot listen at " + path_ + ": " + std::strerror(errno));
  }
  // The socket already listens when the thread starts, so a client can connect as soon as the
  // constructor returns.
  if (in_thread) thread_ = std::thread([this] { serve(); });
}

void fake_share::serve_here(std::string path, uint32_t thousandths) {
  fake_share share(std::move(path), thousandths, false);
  share.serve();
  // _exit skips the exit handlers and the stdio flush that a forked child inherits from the test
  // process.
  _exit(0);
}

fake_share::~fake_share() {
  // The byte wakes the poll in serve(). Joining before the closes keeps the descriptors valid
  // while the thread uses them and lets clients_ be read without the lock.
  if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (const client& c : clients_) close(c.fd);
  for (const int fd : {listener_, stop_[0], stop_[1]}) {
    if (fd >= 0) close(fd);
  }
  unlink(path_.c_str());
}

void fake_share::drop_connections() {
  const std::lock_guard<std::mutex> hold(lock_);
  // shutdown leaves the descriptors open: serve() sees the end in recv, closes them and removes
  // the clients itself, so none is closed while it is being polled.
  for (const client& c : clients_) shutdown(c.fd, SHUT_RDWR);
}

std::vector<share_connection> fake_share::connections() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return records_;
}

void fake_share::serve() {
  for (;;) {
    std::vector<pollfd> watched = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    bool trickling = false;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      for (const client& c : clients_) {
        watched.push_back({c.fd, POLLIN, 0});
        trickling = trickling || c.trickling > 0;
      }
    }
    // The lock is not held here, or drop_connections() and connections() would wait as long as
    // poll does. After an interrupted poll revents are 0, so the round goes on with nothing ready.
    if (poll(watched.data(), watched.size(), trickling ? 50 : -1) < 0 && errno != EINTR) return;
    if (watched[0].revents != 0) return;
    const std::lock_guard<std::mutex> hold(lock_);
    if (watched[1].revents != 0) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ucred peer{};
        socklen_t size = sizeof peer;
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size);
        // The record goes in first, as the client's index is records_.size() - 1. Records are not
        // removed, so the index stays good, and the growing size seeds a different stream for each
        // connection.
        records_.push_back({peer.pid, {}, {}});
        clients_.push_back(
            {fd, records_.size() - 1, {}, 0, static_cast<uint32_t>(records_.size() * 2654435761u)});
      }
    }
    // The connections watched this time are the first ones of clients_; those after them are new.
    for (size_t i = 2, c = 0; i < watched.size(); ++i) {
      while (clients_[c].fd != watched[i].fd) ++c;
      client& one = clients_[c];
      bool open = true;
      if (one.trickling > 0) {
        send_stream(one, 1);
        --one.trickling;
      }
      if (watched[i].revents != 0) {
        uint8_t buffer[256];
        const ssize_t n = recv(one.fd, buffer, sizeof buffer, 0);
        open = n > 0;
        if (open) {
          one.pending.insert(one.pending.end(), buffer, buffer + n);
          records_[one.index].requests.insert(records_[one.index].requests.end(), buffer, buffer + n);
          open = answer_requests(one);
        }
      }
      if (!open) {
        close(one.fd);
        one.fd = -1;
      }
    }
    std::erase_if(clients_, [](const client& c) { return c.fd < 0; });
  }
}

bool fake_share::answer_requests(client& c) {
  for (;;) {
    if (c.pending.empty()) return true;
    const uint8_t op = c.pending[0];
    size_t size = 0;
    size_t length = 1;
    if (op == 0x21) {
      // Big-endian: 8000 is 0x1F40 and goes out as 00 00 1F 40.
      const uint8_t credit[4] = {static_cast<uint8_t>(thousandths_ >> 24),
                                 static_cast<uint8_t>(thousandths_ >> 16),
                                 static_cast<uint8_t>(thousandths_ >> 8), static_cast<uint8_t>(thousandths_)};
      send(c.fd, credit, sizeof credit, MSG_NOSIGNAL);
    } else if (op == 0x02) {
      if (c.pending.size() < 2) return true;
      size = c.pending[1];
      length = 2;
    } else if (op == 0x20) {
      if (c.pending.size() < 5) return true;
      size =
          size_t{c.pending[1]} << 24 | size_t{c.pending[2]} << 16 | size_t{c.pending[3]} << 8 | c.pending[4];
      length = 5;
    } else {
      return false;  // not a request the provider makes
    }
    // The request is removed before it is answered, so a read left unanswered is not met again.
    // length is still 1 just for the four-byte answer already sent above.
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<ptrdiff_t>(length));
    if (length > 1 && !send_read(c, size)) return false;
  }
}

bool fake_share::send_read(client& c, size_t size) {
  switch (answer_.load()) {
    case answer::full:
      send_stream(c, size);
      return true;
    case answer::short_then_close:
      send_stream(c, size - 1);
      return false;
    case answer::short_then_hold:
      send_stream(c, size - 1);
      return true;
    case answer::close:
      return false;
    case answer::hold:
      return true;
    // Nothing goes out here: serve() sends one byte a round, and further reads add to the count.
    case answer::trickle:
      c.trickling += size;
      return true;
  }
  return true;
}

void fake_share::send_stream(client& c, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) {
    // The state carries over between calls, so bytes sent one at a time form the same stream as
    // one large answer. Bits 23 to 30 are used because the low bits of such a generator repeat
    // after short periods.
    c.stream = c.stream * 1103515245u + 12345u;
    b = static_cast<uint8_t>(c.stream >> 23);
  }
  std::vector<uint8_t>& served = records_[c.index].served;
  served.insert(served.end(), bytes.begin(), bytes.end());
  for (size_t sent = 0; sent < size;) {
    // Without MSG_NOSIGNAL, writing to a client that has closed would raise SIGPIPE and by default
    // end the process.
    const ssize_t n = send(c.fd, bytes.data() + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}
