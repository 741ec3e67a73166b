/*
 * Turns frames into wire bytes and back. Encoding lays header, payload and CRC out in one flat
 * buffer, COBS-encodes it and ends it with 0x00. Decoding cuts the stream at each 0x00, keeps an
 * unfinished tail in pending_ between feed calls, and passes complete pieces to finish, which
 * decodes into decoded_ and calls the handler only if length, CRC and type all hold.
 */
#include "protocol/frame.h"

#include <cstring>

#include "device/zuv.h"
#include "protocol/crc32c.h"

namespace zuv {

namespace {

// The header at the start of a decoded frame.
frame_header header_of(const uint8_t* raw) {
  return {raw[0], raw[1], static_cast<uint16_t>(raw[2] | raw[3] << 8),
          static_cast<uint16_t>(raw[4] | raw[5] << 8)};
}

}  // namespace

size_t encode_frame(frame_type type, uint8_t op, uint16_t sequence, const uint8_t* payload, size_t length,
                    uint8_t* out, bool leading_delimiter) {
  // One buffer per thread, so threads can encode at once without sharing it; the copy below is
  // unchecked, so length must not exceed max_payload.
  thread_local uint8_t raw[max_frame_size];
  if (length > 0) std::memcpy(raw + frame_header_size, payload, length);
  return encode_frame_in_place(type, op, sequence, raw, length, out, leading_delimiter);
}

size_t encode_frame_in_place(frame_type type, uint8_t op, uint16_t sequence, uint8_t* raw, size_t length,
                             uint8_t* out, bool leading_delimiter) {
  raw[0] = static_cast<uint8_t>(type);
  raw[1] = op;
  raw[2] = static_cast<uint8_t>(sequence);
  raw[3] = static_cast<uint8_t>(sequence >> 8);
  raw[4] = static_cast<uint8_t>(length);
  raw[5] = static_cast<uint8_t>(length >> 8);
  // The CRC follows the payload directly: with 4 payload bytes it covers raw[0] to raw[9] and
  // lands in raw[10] to raw[13].
  put_u32(raw + frame_header_size + length, crc32c(raw, frame_header_size + length));
  size_t written = 0;
  if (leading_delimiter) out[written++] = 0;
  written += cobs_encode(raw, frame_header_size + length + frame_check_size, out + written);
  out[written++] = 0;
  return written;
}

frame_decoder::frame_decoder() { decoded_.resize(cobs_max_encoded(max_frame_size)); }

void frame_decoder::clear() {
  pending_.clear();
  overflow_ = false;
}

void frame_decoder::feed(const uint8_t* data, size_t size, const handler& on_frame) {
  constexpr size_t max_encoded = cobs_max_encoded(max_frame_size);
  while (size > 0) {
    const auto* delimiter = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t part = delimiter != nullptr ? static_cast<size_t>(delimiter - data) : size;
    if (!overflow_) {
      // Bounds what a sender that never delimits can make pending_ hold; from here on bytes are
      // discarded up to the next 0x00.
      if (pending_.size() + part > max_encoded) {
        overflow_ = true;
        pending_.clear();
      } else if (delimiter != nullptr && pending_.empty()) {
        finish(data, part, on_frame);  // the whole frame is in this piece: no copy
      } else {
        pending_.insert(pending_.end(), data, data + part);
        if (delimiter != nullptr) {
          finish(pending_.data(), pending_.size(), on_frame);
          pending_.clear();
        }
      }
    }
    if (delimiter == nullptr) return;
    // An overlong frame is counted here, at its delimiter, so one spread over many feed calls
    // still counts once.
    if (overflow_) {
      ++dropped_;
      ++ended_;
      overflow_ = false;
    }
    data = delimiter + 1;
    size -= part + 1;
  }
}

void frame_decoder::finish(const uint8_t* encoded, size_t size, const handler& on_frame) {
  if (size == 0) return;  // back-to-back delimiters
  ++ended_;
  const long decoded = cobs_decode(encoded, size, decoded_.data());
  const uint8_t* raw = decoded_.data();
  // The comparison is signed, so a negative result is dropped like one under 10 bytes, before
  // header_of reads raw.
  if (decoded < static_cast<long>(frame_header_size + frame_check_size)) {
    ++dropped_;
    return;
  }
  const frame_header header = header_of(raw);
  const size_t length = header.length;
  // The length is compared first: a header claiming more than was decoded stops here, before the
  // CRC would run over stale bytes of an earlier frame.
  if (static_cast<size_t>(decoded) != frame_header_size + length + frame_check_size ||
      get_u32(raw + frame_header_size + length) != crc32c(raw, frame_header_size + length) ||
      header.type < 1 || header.type > 4) {
    ++dropped_;
    return;
  }
  const frame f{static_cast<frame_type>(header.type), header.op, header.sequence, raw + frame_header_size,
                length};
  on_frame(f);
}

// Works from the bytes held so far, before the CRC can be checked, so the header may still prove
// corrupted; on false, `header` is left untouched.
bool frame_decoder::pending_header(frame_header& header) const {
  uint8_t raw[frame_header_size];
  if (cobs_decode_prefix(pending_.data(), pending_.size(), raw, sizeof raw) !=
      static_cast<long>(sizeof raw)) {
    return false;
  }
  header = header_of(raw);
  return true;
}

size_t answer_payload_size(const frame& request, bool datagrams) {
  switch (static_cast<wire_op>(request.op)) {
    case wire_op::hello:
      return datagrams && request.length != greeting_cookie_size ? greeting_cookie_size : 0;
    case wire_op::get_status:
      return sizeof(zuv_status);
    case wire_op::get_info:
      return sizeof(zuv_info);
    case wire_op::get_config:
      return sizeof(zuv_config);
    case wire_op::get_statistics:
      return sizeof(zuv_statistics);
    case wire_op::hash_test_digest:
      return 32;
    case wire_op::update_init:
    case wire_op::update_chunk:
      return sizeof(zuv_update_status);
    case wire_op::start:
      // Payload 01 00 00 00 00 04 is mode 1 with size 0x0400, so 1024 bytes.
      return request.length == 6 && get_u32(request.payload) == 1
                 ? static_cast<size_t>(request.payload[4] | request.payload[5] << 8)
                 : 0;
    case wire_op::read_continuous:
      return request.length == 4 ? get_u32(request.payload) : 0;
    default:
      return 0;
  }
}

}  // namespace zuv
