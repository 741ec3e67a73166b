#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "feed/metrics_server.h"
#include "feed/platform.h"
#include "net/bound_socket.h"
#include "net/socket_address.h"

namespace zuv::feed {

namespace {

// A request line and headers larger than this, or slower than the limit, get no answer.
constexpr size_t request_limit = 8192;
constexpr int request_time_ms = 2000;

std::string response(const char* status, const std::string& body, bool with_body) {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + (with_body ? body : "");
}

class posix_metrics_server final : public metrics_server {
 public:
  posix_metrics_server(int listener, std::string address, const feed_metrics& metrics)
      : listener_(listener), address_(std::move(address)), metrics_(metrics) {
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] {
      keep_signals_from_this_thread();
      serve();
    });
  }
  ~posix_metrics_server() override {
    const char byte = 0;
    if (stop_[1] >= 0) (void)!write(stop_[1], &byte, 1);
    thread_.join();
    for (const int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  posix_metrics_server(const posix_metrics_server&) = delete;
  posix_metrics_server& operator=(const posix_metrics_server&) = delete;

  std::string address() const override { return address_; }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      answer(connection);
      close(connection);
    }
  }

  void answer(int connection) {
    std::string request;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request_time_ms);
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < request_limit) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{connection, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      char bytes[1024];
      const ssize_t n = recv(connection, bytes, sizeof bytes, 0);
      if (n <= 0) return;
      request.append(bytes, static_cast<size_t>(n));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    const bool get = line.starts_with("GET "), head = line.starts_with("HEAD ");
    const size_t path_start = line.find(' ') + 1;
    const std::string path = line.substr(path_start, line.find(' ', path_start) - path_start);
    std::string reply;
    if (!get && !head) {
      reply = response("405 Method Not Allowed", "only GET and HEAD\n", true);
    } else if (path != "/metrics") {
      reply = response("404 Not Found", "the metrics are at /metrics\n", get);
    } else {
      reply = response("200 OK", prometheus_text(metrics_.snapshot()), get);
    }
    for (size_t sent = 0; sent < reply.size();) {
      const ssize_t n = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  int listener_;
  std::string address_;
  const feed_metrics& metrics_;
  int stop_[2] = {-1, -1};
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
