// Frames of the wire protocol: a header, a payload and a CRC-32C, COBS-encoded and ended by 0x00.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/cobs.h"

namespace zuv {

enum class frame_type : uint8_t { request = 1, response = 2, refusal = 3, data = 4 };

/// Operation codes on the wire.
enum class wire_op : uint8_t {
  hello = 0,
  get_status = 1,
  get_info = 2,
  get_config = 3,
  set_config = 4,
  get_statistics = 5,
  start = 6,
  read_continuous = 7,
  stop = 8,
  reset = 9,
  hash_test_init = 10,
  hash_test_accumulate = 11,
  hash_test_digest = 12,
  update_init = 13,
  update_chunk = 14,
  bye = 15,
};

/// Over datagrams, the bytes of the cookie a device hands a greeting host, which echoes it in its
/// next greeting to show that it receives what is sent to its address.
constexpr size_t greeting_cookie_size = 16;

constexpr size_t frame_header_size = 6;  // type, op, sequence (LE 16), payload length (LE 16)
constexpr size_t frame_check_size = 4;   // CRC-32C (LE) of header and payload
constexpr size_t max_payload = 65535;
constexpr size_t max_frame_size = frame_header_size + max_payload + frame_check_size;
/// Largest frame on the wire: leading delimiter, encoded frame, trailing delimiter.
constexpr size_t max_wire_frame = cobs_max_encoded(max_frame_size) + 2;
/// Stream bytes per data frame; the payload adds a 4-byte offset in front.
constexpr size_t data_chunk_size = 16384;

// Over datagrams every frame travels alone, with both delimiters, in a datagram small enough to
// cross any IPv4 or IPv6 path unfragmented (1280-byte minimum MTU less the IPv6 and UDP headers).
// Answers larger than one datagram (random bytes) come as data frames of one piece each.
constexpr size_t datagram_piece_size = 1024;
/// Most bytes one bulk request (a one-shot read, or one window of a continuous read) asks for.
constexpr size_t datagram_window = 65536;
constexpr size_t max_datagram_size = cobs_max_encoded(frame_header_size + 4 + datagram_piece_size + frame_check_size) + 2;
static_assert(max_datagram_size <= 1280 - 40 - 8);
/// Bytes of the bitmap of received pieces that a repeated bulk request carries.
constexpr size_t datagram_bitmap_size = datagram_window / datagram_piece_size / 8;

/// A decoded frame; `payload` points into the decoder's buffer until the next frame.
struct frame {
  frame_type type;
  uint8_t op;
  uint16_t sequence;
  const uint8_t* payload;
  size_t length;
};

/// Encodes a frame (payload up to max_payload) into `out` (room for max_wire_frame bytes), with a
/// leading 0x00 when asked, which ends any garbage the receiver holds; returns the bytes written.
size_t encode_frame(frame_type type, uint8_t op, uint16_t sequence, const uint8_t* payload, size_t length,
                    uint8_t* out, bool leading_delimiter);

/// The same, for a payload of `length` bytes already in place at `raw + frame_header_size`, where
/// `raw` has room for max_frame_size bytes: saves a copy of large payloads.
size_t encode_frame_in_place(frame_type type, uint8_t op, uint16_t sequence, uint8_t* raw, size_t length,
                             uint8_t* out, bool leading_delimiter);

/// The header of a frame: what a receiver can know of a frame before its end arrives.
struct frame_header {
  uint8_t type;
  uint8_t op;
  uint16_t sequence;
  uint16_t length;
};

/// Splits a byte stream at 0x00 delimiters and hands on every frame that decodes and checks;
/// garbage, corrupted and oversized frames are dropped and counted.
class frame_decoder {
 public:
  using handler = std::function<void(const frame&)>;
  frame_decoder();
  /// Feeds received bytes; `on_frame` is called for each complete valid frame, in order.
  void feed(const uint8_t* data, size_t size, const handler& on_frame);
  /// Forgets a partly received frame.
  void clear();
  /// True while bytes of an unfinished frame are held.
  bool partial() const { return !pending_.empty() || overflow_; }
  /// Encoded bytes of the unfinished frame held so far; none while an overlong one is skipped.
  size_t pending_size() const { return pending_.size(); }
  /// The header of the unfinished frame, once its encoded bytes that hold it have arrived.
  bool pending_header(frame_header& header) const;
  /// Frames dropped so far.
  uint64_t dropped() const { return dropped_; }
  /// Frames ended so far by a delimiter, valid or not (back-to-back delimiters end none).
  uint64_t ended() const { return ended_; }

 private:
  void finish(const uint8_t* encoded, size_t size, const handler& on_frame);

  std::vector<uint8_t> pending_;  // encoded bytes of an unfinished frame
  bool overflow_ = false;         // the unfinished frame is too long: skip it to its end
  std::vector<uint8_t> decoded_;
  uint64_t dropped_ = 0;
  uint64_t ended_ = 0;
};

/// Bytes of payload that a successful answer to `request` carries in all: the record, the random
/// bytes asked for (a one-shot request in mode 1, a continuous read), over datagrams the cookie
/// for a greeting without one, or none (also for a request of the wrong size).
size_t answer_payload_size(const frame& request, bool datagrams = false);

/// Little-endian helpers for payloads.
inline void put_u32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint32_t get_u32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

}  // namespace zuv
