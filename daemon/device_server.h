// The device's end of the wire protocol: decodes requests, runs them on a device and produces the
// answers and the stream of continuous mode. It does no I/O: the daemon moves the bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "emulated/settings.h"
#include "protocol/device.h"
#include "protocol/frame.h"

namespace zuv {

/// How the answers travel: as one byte stream (serial line, TCP), or as datagrams (UDP), where
/// each answer is a datagram of its own, answers larger than one datagram come in pieces, and a
/// repeated request is answered from the kept answer instead of being carried out again.
enum class link_kind { stream, datagram };


class device_server {
 public:
  /// Output waiting for one host beyond which no more of its requests are taken.
  static constexpr size_t output_bound = 1 << 20;
  /// Most requests one call of receive() carries out.
  static constexpr unsigned requests_per_call = 64;

  device_server(device& served, const emulator_settings& settings, link_kind kind = link_kind::stream);

  /// A new host: forgets a partly received request, a stream in progress and a kept answer.
  void new_session();
  /// Takes bytes from the host; the answers wait in the output. Over a stream, requests are
  /// carried out until the output holds output_bound bytes or more, or requests_per_call of them
  /// have been carried out; returns the bytes taken, from the front of `data`: the caller offers
  /// the rest again later. A datagram is taken whole, and only its first frame counts: a host
  /// sends one frame per datagram.
  size_t receive(const uint8_t* data, size_t size);
  /// True while the waiting output has reached output_bound: no request is taken until the host
  /// has read some of it.
  bool busy() const { return output_size_ - output_start_ >= output_bound; }
  /// True while a request is partly received, or answers or stream bytes wait: something a host
  /// left behind if it went away now.
  bool holds_host_state() const { return decoder_.partial() || has_output(); }
  /// True while answers or stream bytes are waiting to be sent.
  bool has_output() const {
    return kind_ == link_kind::datagram ? !to_send_.empty() : output_start_ < output_size_ || stream_left_ > 0;
  }
  /// The bytes waiting to be sent, `size` of them from the returned address; stream frames are
  /// produced until about `want` bytes wait. Valid until the next call of any other member.
  const uint8_t* pending_output(size_t want, size_t& size);
  /// Marks the first `count` pending bytes as sent.
  void sent(size_t count);
  /// Bytes of memory the waiting output holds.
  size_t output_capacity() const { return output_capacity_; }
  /// Over datagrams: the next datagram to send, false when none waits. It stays next until
  /// datagram_sent() is called.
  bool next_datagram(const uint8_t*& data, size_t& size);
  void datagram_sent();
  /// True once the drop fault has ended the link: the daemon closes it (over datagrams: stops
  /// hearing the host).
  bool link_dropped() const { return dropped_; }
  const emulator_settings& settings() const { return settings_; }

 private:
  void handle(const frame& request);
  void answer(frame_type type, uint8_t op, const void* payload, size_t length);
  void refuse(uint8_t op, int32_t result);
  // Answers a request whose success is forced, with zero bytes where the operation has a payload.
  void answer_forced_success(const frame& request);
  // Starts streaming `size` bytes of continuous mode to the current request: the device's, or
  // zeros for a forced success.
  void begin_stream(uint32_t size, bool zeros);
  // Pseudo-random bytes for the garbage fault.
  void make_garbage(uint8_t* out, size_t size);
  void produce_stream_frame();
  // Over datagrams: answers `size` bytes as data frames of one piece each, then an empty response.
  void answer_in_pieces(uint8_t op, const uint8_t* bytes, size_t size);
  // Over datagrams: sends the kept answer again, leaving out the pieces the bitmap marks received.
  void repeat_answer(const uint8_t* bitmap);
  void keep_datagram(const uint8_t* data, size_t size, int piece);
  bool datagram_lost();

  device& device_;
  const emulator_settings& settings_;
  const link_kind kind_;
  frame_decoder decoder_;
  // Waiting output: bytes output_start_ to output_size_ of output_, which grows as needed and
  // is never zero-filled, since whole frames are encoded straight into it.
  uint8_t* output_room(size_t size);
  std::vector<uint8_t> stream_frame_;  // the data frame being produced, unencoded
  std::unique_ptr<uint8_t[]> output_;
  size_t output_capacity_ = 0;
  size_t output_start_ = 0;
  size_t output_size_ = 0;
  uint16_t sequence_ = 0;  // of the request being answered
  uint16_t stream_sequence_ = 0;
  uint32_t stream_offset_ = 0;
  uint32_t stream_left_ = 0;
  bool stream_zeros_ = false;  // the stream's bytes are a forced success's zeros
  uint64_t answered_ = 0;
  uint64_t sent_ = 0;
  bool dropped_ = false;
  uint32_t garbage_state_ = 0x9E3779B9;
  // Over datagrams: the answer to the last request, kept for a repeat of it, and the datagrams
  // waiting to go out (indices into it).
  struct kept_datagram {
    std::vector<uint8_t> bytes;
    int piece;  // index of the piece a data frame carries, else -1
  };
  std::vector<kept_datagram> kept_;
  std::deque<size_t> to_send_;
  bool have_kept_ = false;
  uint16_t kept_sequence_ = 0;
  uint8_t kept_op_ = 0;
  uint32_t loss_state_ = 0x2545F491;
};

}  // namespace zuv
