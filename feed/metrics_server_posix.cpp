#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include "feed/metrics_http.h"
#include "feed/metrics_server.h"
#include "feed/platform.h"
#include "net/bound_socket.h"
#include "net/socket_address.h"

namespace zuv::feed {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Connections served at once; when one more comes, the oldest that has not yet sent a whole
// request is dropped for it, so that idle connections cannot keep a scrape out.
constexpr size_t connection_limit = 64;
// A connection sends its first byte within this, its whole request within the next limit (both
// from its acceptance), and takes its answer within the last.
constexpr milliseconds first_byte_time{1000};
constexpr milliseconds request_time{5000};
constexpr milliseconds answer_time{2000};
// Connections accepted in one round, so that a flood of them cannot starve the others.
constexpr int accepts_per_round = 16;

struct connection {
  enum class phase { reading, answering, closing };
  int fd = -1;
  clock::time_point accepted;
  clock::time_point deadline;
  phase now = phase::reading;
  std::string received;
  std::string answer;
  size_t sent = 0;
};

class posix_metrics_server final : public metrics_server {
 public:
  posix_metrics_server(int listener, std::string address, const feed_metrics& metrics)
      : listener_(listener), address_(std::move(address)), metrics_(metrics) {
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    // Accepted in rounds without blocking, from a queue long enough for many at once.
    fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
    listen(listener_, SOMAXCONN);
    thread_ = std::thread([this] {
      keep_signals_from_this_thread();
      serve();
    });
  }
  ~posix_metrics_server() override {
    const char byte = 0;
    if (stop_[1] >= 0) (void)!write(stop_[1], &byte, 1);
    thread_.join();
    for (const connection& c : connections_) close(c.fd);
    for (const int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  posix_metrics_server(const posix_metrics_server&) = delete;
  posix_metrics_server& operator=(const posix_metrics_server&) = delete;

  std::string address() const override { return address_; }

 private:
  // One poll over the stop pipe, the listener and every connection, until the stop.
  void serve() {
    std::vector<pollfd> fds;
    std::vector<connection*> of_fd;
    for (;;) {
      fds.assign({{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}});
      of_fd.assign(2, nullptr);
      clock::time_point next = clock::time_point::max();
      for (connection& c : connections_) {
        fds.push_back({c.fd, static_cast<short>(c.now == connection::phase::answering ? POLLOUT : POLLIN), 0});
        of_fd.push_back(&c);
        next = std::min(next, c.deadline);
      }
      int timeout = -1;
      if (next != clock::time_point::max()) {
        // Every deadline lies within a few seconds.
        timeout = static_cast<int>(std::max<milliseconds::rep>(0, std::chrono::ceil<milliseconds>(next - clock::now()).count()));
      }
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents != 0) step(*of_fd[i]);
      }
      expire();
      if (fds[1].revents & POLLIN) accept_some();
      connections_.remove_if([](const connection& c) { return c.fd < 0; });
    }
  }

  // Moves one connection on as far as its socket lets it.
  void step(connection& c) {
    if (c.now == connection::phase::reading) read_request(c);
    if (c.now == connection::phase::answering) send_answer(c);
    if (c.now == connection::phase::closing) wait_for_close(c);
  }

  void read_request(connection& c) {
    char bytes[4096];
    const size_t room = std::min(sizeof bytes, request_limit - c.received.size());
    const ssize_t n = recv(c.fd, bytes, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      // Closed, or cut off before its end: a request begun gets its 400, a silent one nothing.
      if (n == 0 && !c.received.empty()) {
        answer(c, bad_request_response());
      } else {
        drop(c);
      }
      return;
    }
    if (c.received.empty()) c.deadline = c.accepted + request_time;
    c.received.append(bytes, static_cast<size_t>(n));
    switch (progress_of(c.received)) {
      case request_progress::complete:
        answer(c, response_to(c.received, metrics_));
        break;
      case request_progress::too_large:
        answer(c, bad_request_response());
        break;
      case request_progress::partial:
        break;
    }
  }

  void answer(connection& c, std::string text) {
    c.answer = std::move(text);
    c.sent = 0;
    c.now = connection::phase::answering;
    c.deadline = clock::now() + answer_time;
  }

  void send_answer(connection& c) {
    while (c.sent < c.answer.size()) {
      const ssize_t n = send(c.fd, c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n <= 0) {
        drop(c);
        return;
      }
      c.sent += static_cast<size_t>(n);
    }
    // Answered: the end is sent, and what the client still sends is read until it closes too, so
    // that closing with its bytes unread does not reset the connection before it has the answer.
    shutdown(c.fd, SHUT_WR);
    c.now = connection::phase::closing;
  }

  void wait_for_close(connection& c) {
    char bytes[4096];
    for (;;) {
      const ssize_t n = recv(c.fd, bytes, sizeof bytes, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      drop(c);
      return;
    }
  }

  // Connections past their deadline: a request begun gets its 400, any other is closed.
  void expire() {
    const clock::time_point now = clock::now();
    for (connection& c : connections_) {
      if (c.fd < 0 || c.deadline > now) continue;
      if (c.now == connection::phase::reading && !c.received.empty()) {
        answer(c, bad_request_response());
        send_answer(c);
      } else {
        drop(c);
      }
    }
  }

  void accept_some() {
    for (int i = 0; i < accepts_per_round; ++i) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      if (live() >= connection_limit) make_room();
      connection& c = connections_.emplace_back();
      c.fd = fd;
      c.accepted = clock::now();
      c.deadline = c.accepted + first_byte_time;
    }
  }

  // Drops the oldest connection still reading its request, or else the oldest.
  void make_room() {
    connection* oldest = nullptr;
    for (connection& c : connections_) {
      if (c.fd < 0) continue;
      const bool reading = c.now == connection::phase::reading;
      const bool oldest_reading = oldest != nullptr && oldest->now == connection::phase::reading;
      if (oldest == nullptr || (reading && !oldest_reading) ||
          (reading == oldest_reading && c.accepted < oldest->accepted)) {
        oldest = &c;
      }
    }
    if (oldest != nullptr) drop(*oldest);
  }

  size_t live() const {
    return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                             [](const connection& c) { return c.fd >= 0; }));
  }

  static void drop(connection& c) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
  }

  int listener_;
  std::string address_;
  const feed_metrics& metrics_;
  int stop_[2] = {-1, -1};
  std::list<connection> connections_;  // in the order they were accepted
  std::thread thread_;
};

}  // namespace

std::unique_ptr<metrics_server> start_metrics_server(const std::string& where, bool allow_remote,
                                                     const feed_metrics& metrics, std::string& error) {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  if (!split_host_port(where, host, port)) {
    error = "--metrics takes [HOST:]PORT: " + where;
    return nullptr;
  }
  const bound_socket socket = bind_socket(host, port, SOCK_STREAM, 0, allow_remote);
  switch (socket.result) {
    case bound_socket::outcome::unresolved:
      error = "cannot resolve " + host;
      return nullptr;
    case bound_socket::outcome::not_loopback:
      error = host + " is not a loopback address; give --allow-remote to serve the metrics there all the same";
      return nullptr;
    case bound_socket::outcome::failed:
      error = "cannot listen on " + where + ": " + std::strerror(socket.error_number);
      return nullptr;
    case bound_socket::outcome::bound:
      break;
  }
  return std::make_unique<posix_metrics_server>(socket.fd, socket.address, metrics);
}

}  // namespace zuv::feed
