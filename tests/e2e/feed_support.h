// zuv-feed in the end-to-end tests: the program in the background with its log read line by line,
// and its metrics endpoint.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

/// zuv-feed in the background, its log (standard error) read line by line.
class feed_process {
 public:
  explicit feed_process(const std::vector<std::string>& arguments)
      : process_("/bin/sh", shell_words(arguments)) {}

  /// Waits for a log line matching `pattern` and returns it; "" when none came within
  /// `timeout_ms` (the run ends with a failed expectation, not a hang), and at once after such a
  /// failure. Every line read is kept.
  std::string wait_for(const std::string& pattern, int timeout_ms = 60000) {
    if (missed_) return "";
    const std::regex wanted(pattern);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string line = process_.read_line(1000);
      if (line.empty()) {
        if (!process_.running()) break;
        continue;
      }
      log_ += line + "\n";
      if (std::regex_search(line, wanted)) return line;
    }
    missed_ = true;
    ADD_FAILURE() << "no log line matching \"" << pattern << "\"; the log:\n" << log_;
    return "";
  }
  void signal(int number) { process_.signal(number); }
  bool running() const { return process_.running(); }
  int pid() const { return process_.pid(); }
  /// Waits for the end; the exit status, with the whole log in `log()`.
  int wait() {
    const process_result result = process_.wait();
    log_ += result.output;
    return result.status;
  }
  /// Waits up to `limit_ms` for the end, killing it after that with a failed expectation; the
  /// exit status, and in `seconds` how long the wait took.
  int wait(int limit_ms, double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(limit_ms);
    while (process_.running() && std::chrono::steady_clock::now() < deadline) {
      const std::string line = process_.read_line(50);
      if (!line.empty()) log_ += line + "\n";
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (process_.running()) {
      ADD_FAILURE() << "zuv-feed still runs after " << limit_ms << " ms; the log:\n" << log_;
      process_.signal(SIGKILL);
    }
    return wait();
  }
  const std::string& log() const { return log_; }

 private:
  // Its standard error joins the standard output that the test reads.
  static std::vector<std::string> shell_words(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" 2>&1", ZUV_FEED_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
  }
  background_process process_;
  std::string log_;
  bool missed_ = false;
};

inline process_result zuv_feed(const std::vector<std::string>& arguments, int limit_ms = 600000) {
  return run_process(ZUV_FEED_PATH, arguments, limit_ms);
}

inline uint64_t file_size(const std::string& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

/// Sum of the sizes in "supplied N bytes" lines of `log` (zuv-feed -v).
inline uint64_t supplied_in(const std::string& log) {
  static const std::regex supplied("supplied ([0-9]+) bytes");
  uint64_t total = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), supplied), end; it != end; ++it) {
    total += std::stoull((*it)[1].str());
  }
  return total;
}

/// A TCP connection to the numeric address `host` (no name is resolved) and `port`; -1 when it
/// cannot be made.
inline int connect_to(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  // A server that never answers fails the test instead of holding it.
  const timeval limit{30, 0};
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

/// Sends `request` to the endpoint (and with `cut_off` no more: the connection's sending side is
/// shut) and reads the response until the server closes; "" when no connection is made.
inline std::string http_exchange(const std::string& request, int port, const std::string& host = "127.0.0.1",
                          bool cut_off = false) {
  const int fd = connect_to(host, port);
  std::string response;
  if (fd < 0) return response;
  if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    if (cut_off) shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return response;
}

/// GET /metrics from the endpoint at `host` (loopback) and `port`: the body, "" when it fails.
inline std::string get_metrics(int port, const std::string& host = "127.0.0.1") {
  const std::string response =
      http_exchange("GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", port, host);
  const size_t body = response.find("\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
  return body == std::string::npos ? "" : response.substr(body + 4);
}

/// The value of one sample line ("name{labels} value") of a metrics text; -1 when absent.
inline double metric(const std::string& text, const std::string& sample) {
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with(sample + " ")) return std::stod(line.substr(sample.size() + 1));
  }
  return -1;
}

/// The port in zuv-feed's "metrics at http://127.0.0.1:PORT/metrics" line.
inline int metrics_port(const std::string& line) {
  std::smatch match;
  EXPECT_TRUE(std::regex_search(line, match, std::regex(":([0-9]+)/metrics"))) << line;
  return match.empty() ? 0 : std::stoi(match[1].str());
}

/// zuv-feed with its log in a file, so that a test that never reads it cannot hold it up.
class logged_feed {
 public:
  logged_feed(const std::string& log_file, const std::vector<std::string>& arguments, const std::string& wrapper = "")
      : log_file_(log_file), process_("/bin/sh", words(log_file, arguments, wrapper)) {}

  /// Waits for a line of the log matching `pattern` (as many as `count` of them); "" with a failed
  /// expectation when the program ends first or the cap passes.
  std::string wait_for(const std::string& pattern, size_t count = 1, std::chrono::seconds cap = std::chrono::seconds(300)) {
    const std::regex wanted(pattern);
    const auto deadline = std::chrono::steady_clock::now() + cap;
    for (;;) {
      const std::vector<std::string> lines = matching(wanted);
      if (lines.size() >= count) return lines[count - 1];
      if (!process_.running() || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no log line matching \"" << pattern << "\"; the log:\n" << log();
    return "";
  }
  std::vector<std::string> matching(const std::string& pattern) const { return matching(std::regex(pattern)); }
  std::string log() const {
    std::ifstream in(log_file_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void signal(int number) { process_.signal(number); }
  int pid() const { return process_.pid(); }
  int wait() { return process_.wait().status; }

 private:
  static std::vector<std::string> words(const std::string& log_file, const std::vector<std::string>& arguments,
                                        const std::string& wrapper) {
    std::vector<std::string> w = {"-c", "exec " + wrapper + " \"$0\" \"$@\" 2>>'" + log_file + "'", ZUV_FEED_PATH};
    w.insert(w.end(), arguments.begin(), arguments.end());
    return w;
  }
  std::vector<std::string> matching(const std::regex& wanted) const {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(log()))
      if (std::regex_search(line, wanted)) found.push_back(line);
    return found;
  }
  std::string log_file_;
  background_process process_;
};

/// The resident memory of the process `pid`, in bytes.
inline uint64_t resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
