// What zuv-emulator does with one byte stream (a TCP connection, a pseudo-terminal), whatever the
// platform: what it waits for and for how long, and where the bytes go. The platform's serving
// loop (daemon_posix.cpp, daemon_win32.cpp) only waits and moves the bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "daemon/device_server.h"

namespace zuv {

/// How serving one connection ended.
enum class connection_end { closed, dropped, idle, stop };

/// How late a stop may be noticed at most: no wait of a serving loop is longer.
constexpr int poll_interval_ms = 200;
/// Datagrams taken in one poll round, so that sending answers and a stop are not held up.
constexpr int datagrams_per_round = 64;

class stream_pump {
 public:
  /// With `idle_needs_state`, the host counts as idle only while the server holds something of it
  /// (a line that stays open between hosts).
  stream_pump(device_server& server, std::chrono::milliseconds idle_limit, bool idle_needs_state);

  /// Called before each wait: hands what the host sent to the server once it can take it. An end
  /// when the drop fault ended the link or the host has been idle for the limit.
  std::optional<connection_end> step();
  /// New requests are read only when the earlier ones are carried out and the host reads its
  /// answers: a host that does not read makes the daemon hold no more than the bounds.
  bool wants_read() const { return in_end_ == 0 && !server_.busy() && line_free(read_free_); }
  bool wants_write() const { return server_.has_output() && line_free(write_free_); }
  /// How long the wait may last, in milliseconds: none while requests wait for the server.
  int wait_ms() const;

  /// Where to read the host's bytes into, while wants_read().
  uint8_t* read_buffer() { return in_; }
  size_t read_capacity() const { return rate_ > 0 ? line_packet : sizeof in_; }
  /// `size` bytes were read into read_buffer().
  void received(size_t size);
  /// Up to a bounded number of answer bytes to send; `size` 0 when there are none.
  const uint8_t* pending(size_t& size);
  /// `size` bytes of pending() were sent.
  void sent(size_t size);

 private:
  using clock = std::chrono::steady_clock;

  // A paced line (the link_rate setting) moves this many bytes at a time, as a USB serial adapter
  // does, and each direction is free again once the bytes moved have taken their time.
  static constexpr size_t line_packet = 64;
  bool line_free(clock::time_point free_at) const { return rate_ == 0 || clock::now() >= free_at; }
  // Books `size` bytes on a direction of the line.
  void occupy(clock::time_point& free_at, size_t size) const;
  // Milliseconds until a paced direction that has something to move is free again, within `limit`;
  // `limit` when it is free already.
  int until_free(clock::time_point free_at, int limit) const;

  device_server& server_;
  std::chrono::milliseconds idle_limit_;
  bool idle_needs_state_;
  // Requests are read a little at a time: what a host sent but the device has not yet carried
  // out stays small, so a host that stops reading leaves little behind.
  uint8_t in_[4096];
  size_t in_start_ = 0, in_end_ = 0;  // read from the host, not yet taken by the server
  clock::time_point last_activity_;
  uint32_t rate_;  // bytes per second each way; 0: as fast as the link goes
  clock::time_point read_free_{}, write_free_{};
};

}  // namespace zuv
