// An emulated device served in a thread of the test, for zuv_init to open by name: over a
// pseudo-terminal, loopback TCP or loopback UDP (behind the datagram gate, as zuv-emulator serves
// it). It counts the requests it receives and the TCP hosts that went away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/datagram_gate.h"
#include "daemon/device_server.h"
#include "emulated/emulated_device.h"

enum class served_link { pty, tcp, udp };

class loopback_device {
 public:
  /// Starts serving, unless `answering` is false: then the link is there but nothing reads or
  /// answers it. Over a pseudo-terminal the test's own end of the terminal stays open, so the pair
  /// lives across hosts and its settings can be read.
  explicit loopback_device(served_link kind, bool answering = true);
  ~loopback_device();
  loopback_device(const loopback_device&) = delete;
  loopback_device& operator=(const loopback_device&) = delete;

  /// The name zuv_init opens, and the interface it takes.
  const std::string& name() const { return name_; }
  int32_t interface_type() const { return kind_ == served_link::pty ? 0 : 1; }
  /// Over a pseudo-terminal: the terminal side the test holds open.
  int terminal() const { return terminal_; }
  /// How many requests of `op` have arrived.
  unsigned received(zuv::wire_op op) const { return received_[static_cast<uint8_t>(op) & 15].load(); }
  /// Waits until a TCP host's connection has ended, at most `limit`; false when it did not.
  bool wait_for_host_gone(std::chrono::milliseconds limit);

 private:
  void serve();
  void take(const uint8_t* data, size_t size);
  void count_requests(const uint8_t* data, size_t size, bool whole_datagram);

  served_link kind_;
  zuv::emulator_settings settings_;
  std::unique_ptr<zuv::emulated_device> device_;
  std::unique_ptr<zuv::device_server> server_;
  zuv::datagram_gate gate_{std::chrono::milliseconds(0)};
  zuv::frame_decoder requests_;
  std::string name_;
  int listener_ = -1;  // TCP
  int fd_ = -1;        // the TCP connection, the pseudo-terminal's controller, the UDP socket
  int terminal_ = -1;  // pseudo-terminal
  std::vector<uint8_t> unread_;  // stream bytes the server has not taken yet
  std::vector<uint8_t> host_address_;
  std::atomic<unsigned> received_[16] = {};
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned hosts_gone_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
