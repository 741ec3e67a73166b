// A device at the other end of a link, spoken to in the wire protocol (docs/protocol.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/device.h"
#include "protocol/frame.h"
#include "libzuv/link.h"

namespace zuv {

class remote_device final : public device {
 public:
  /// The device has `timeout` to make progress on each request: to answer it, to deliver the next
  /// piece of a stream, or to grow the frame it is sending, when that frame's header names the
  /// awaited answer, by another progress_step bytes; such time is taken back if the frame turns out
  /// bad. Bytes that do not advance the answer do not count. Whatever its progress, each call also
  /// ends by an overall deadline: the timeout (over datagrams, one for each of its sendings) and
  /// the payload bytes it moves at slowest_rate. Each read call of a stream link asks for at most
  /// `max_read_size` bytes. Over datagrams a request whose answer does not come within the timeout
  /// is sent again, up to `datagram_tries` times in all. Once a command has timed out the device is
  /// taken as lost: every later one fails at once with ZUV_ERR_TIMEOUT, so a run against a device
  /// that stopped answering ends in about one timeout.
  remote_device(std::unique_ptr<link> connection, std::chrono::milliseconds timeout, size_t max_read_size);
  /// Over datagrams, says goodbye, so that the device serves the next host at once.
  ~remote_device() override;

  /// Greets the device when the link is opened; its answer tells that it is there. Over datagrams
  /// the device first answers with a cookie, which a second greeting echoes.
  int32_t hello();

  int32_t get_status(zuv_status& status) override;
  int32_t get_info(zuv_info& info) override;
  int32_t get_config(zuv_config& config) override;
  int32_t set_config(const zuv_config& config) override;
  int32_t get_statistics(zuv_statistics& statistics) override;
  int32_t start(int32_t mode, uint8_t* buffer, uint16_t size) override;
  int32_t read_continuous(uint8_t* buffer, uint32_t size) override;
  int32_t stop() override;
  int32_t reset() override;
  int32_t hash_test_init() override;
  int32_t hash_test_accumulate(const uint8_t* data, uint16_t length) override;
  int32_t hash_test_digest(uint8_t digest[32]) override;
  int32_t update_init(uint32_t image_size, zuv_update_status& status) override;
  int32_t update_chunk(const uint8_t* data, uint16_t length, zuv_update_status& status) override;

  /// What the link has done so far.
  link_counters counters() const { return link_->counters(); }

  static constexpr int datagram_tries = 4;
  /// Encoded bytes by which a frame of the awaited answer must grow to count as progress: a line
  /// that carries this much within the timeout is slow, not dead.
  static constexpr size_t progress_step = 1024;
  /// Payload bytes a second (request and answer) that every call is granted on top of its timeout,
  /// however the device paces them: half of what a 9600-baud 8N1 line carries, 960 bytes a second,
  /// which leaves the other half to the frames' overhead and the device's pauses.
  static constexpr uint64_t slowest_rate = 480;

 private:
  // Sends a request and waits for its answer. A response must carry exactly `reply_length` bytes,
  // which go to `reply`; a refusal gives its result.
  int32_t exchange(wire_op op, const uint8_t* request, size_t request_length, void* reply, size_t reply_length);
  // Sends a request under a new sequence number, or `again` under the current one.
  int32_t send_request(wire_op op, const uint8_t* payload, size_t length, bool again = false);
  // Reads the link and decodes frames until `done` is set, the deadline passes or the link fails;
  // no frame of the awaited answer carries more than `largest_payload` bytes.
  int32_t receive(const bool& done, size_t largest_payload);
  // Starts a call that moves `bytes` bytes of payload either way: sets its overall deadline.
  void begin_call(uint64_t bytes);
  // True once the call's overall deadline has passed: no request is sent again.
  bool call_over() const { return link_clock::now() >= call_deadline_; }
  // Gives the device another timeout from now, within the call's deadline: after a request is
  // sent and on each progress.
  void restart_clock();
  // Over a byte stream, gives the device another timeout when the unfinished frame is one of the
  // awaited answer and has grown by progress_step since it last did; takes the time back when it
  // has grown beyond what its header announces.
  void credit_unfinished_frame(size_t largest_payload);
  // Ends the time the unfinished frame bought: the deadline falls back to the last real progress.
  void take_back_credit();
  // The result a refusal carries; a refusal without a failure in it breaks the protocol.
  static int32_t refusal_result(const frame& f);
  // Passes a command's result on, marking the device lost when it timed out.
  int32_t settle(int32_t result);
  // Over datagrams: a request answered by `size` bytes in pieces, which go to `buffer`. Pieces
  // that do not come are asked for again with the bitmap of those that did.
  int32_t bulk_exchange(wire_op op, const uint8_t* request, size_t request_length, uint8_t* buffer, size_t size);

  std::unique_ptr<link> link_;
  std::chrono::milliseconds timeout_;
  size_t max_read_size_;
  bool datagrams_;
  frame_decoder decoder_;
  frame_decoder::handler on_frame_;
  std::vector<uint8_t> receive_buffer_;
  std::vector<uint8_t> send_buffer_;
  uint16_t sequence_;
  wire_op awaited_op_ = wire_op::hello;
  link_clock::time_point call_deadline_{};      // the call fails here, whatever its progress
  link_clock::time_point deadline_{};           // the wait fails here
  link_clock::time_point progress_deadline_{};  // a timeout after the last real progress
  size_t credited_ = 0;  // encoded bytes of the unfinished frame for which time was given
  bool lost_ = false;
  bool greeted_ = false;
};

}  // namespace zuv
