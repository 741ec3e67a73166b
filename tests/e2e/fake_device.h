// A device that lies: on loopback TCP it answers every request as a healthy emulated device with
// the factory configuration would (status, configuration, statistics without a failure), but the
// bytes it streams in continuous mode, and gives for one-shot reads, are a fixed pattern repeated.
// What the host checks on the bytes themselves is all that can catch it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class fake_device {
 public:
  /// Starts serving `pattern`, repeated without end, one host at a time.
  explicit fake_device(std::string pattern);
  ~fake_device();
  fake_device(const fake_device&) = delete;
  fake_device& operator=(const fake_device&) = delete;

  /// "127.0.0.1:PORT".
  const std::string& address() const { return address_; }
  /// The tool's options that reach it.
  std::vector<std::string> tool_arguments() const { return {"-i", "tcpudp", "-d", address_}; }
  /// Pattern bytes streamed so far.
  uint64_t streamed() const { return streamed_.load(); }

 private:
  struct state;
  void serve();

  std::unique_ptr<state> state_;
  std::string address_;
  std::atomic<uint64_t> streamed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
