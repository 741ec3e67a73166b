// A device that speaks the wire protocol but misbehaves on one operation: it answers every other
// request as the emulated device would, and the chosen one in a chosen wrong way. Served in a
// thread over loopback TCP, a pseudo-terminal or loopback UDP, so the real tool can be run
// against it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"

enum class hostile_link { tcp, pty, udp };

enum class misbehaviour {
  refusal_of_zero,     ///< a refusal that carries result 0
  empty_answer,        ///< a response with no payload where a record or bytes are due
  wrong_size,          ///< a response one byte longer than due (a stream: one byte short)
  stale_frames,        ///< well-formed answers of the previous request, without end
  zero_flood,          ///< 0x00 bytes without end
  garbage_flood,       ///< pseudo-random bytes without end
  trickle,             ///< one garbage byte every 150 ms, without end
  empty_pieces,        ///< data frames of the request that carry no bytes, without end
  overlapping_pieces,  ///< the same data piece twice
  // Both paced in chunks of paced_chunk bytes, for a host whose timeout is 200 ms and which counts
  // a frame of the awaited answer that grew by 1 KiB within it as progress.
  endless_frame,     ///< a frame with the awaited answer's header whose bytes never end, 1 KiB
                     ///< every 148 ms: just above that pace, so it holds the host as long as it can
  unchecked_frames,  ///< frames of the awaited answer, as long as it may be, that fail their check,
                     ///< 1 KiB every 80 ms: a host that kept the time they bought would never stop
  // Valid, but slow: every piece is progress, just within a timeout of 500 ms.
  valid_trickle,  ///< a continuous read answered with valid data frames of one byte each, one
                  ///< every valid_trickle_interval, then its response (over a byte stream)
};

constexpr std::chrono::milliseconds valid_trickle_interval{450};

constexpr size_t paced_chunk = 256;

class hostile_device {
 public:
  /// Starts serving; `target` is the operation it misbehaves on.
  hostile_device(hostile_link kind, zuv::wire_op target, misbehaviour how);
  ~hostile_device();
  hostile_device(const hostile_device&) = delete;
  hostile_device& operator=(const hostile_device&) = delete;

  /// The tool's options that reach this device.
  std::vector<std::string> tool_arguments() const { return arguments_; }
  /// True once a request of `op` has arrived.
  bool received(zuv::wire_op op) const { return (seen_.load() >> static_cast<unsigned>(op) & 1) != 0; }

 private:
  struct state;
  void serve();

  std::unique_ptr<state> state_;
  std::vector<std::string> arguments_;
  std::atomic<uint32_t> seen_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
