// What a client of the share sends and what it gets back: the requests of the entropy-gathering
// daemons' protocol, as QEMU's rng-egd and other clients speak it, and two of zuv-feed's own (a bulk
// read, and the entropy each byte carries). Numbers are unsigned and big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuv::share {

namespace request_code {
constexpr uint8_t entropy_level = 0x00;     // answer: 4 bytes, bits of entropy held
constexpr uint8_t read_now = 0x01;          // N (1 byte): answer 1 byte M <= N, then M bytes
constexpr uint8_t read_blocking = 0x02;     // N (1 byte): answer N bytes
constexpr uint8_t write_entropy = 0x03;     // refused
constexpr uint8_t process_id = 0x04;        // answer: 1 byte L, then L bytes of decimal ASCII
constexpr uint8_t bulk_read = 0x20;         // N (4 bytes): answer N bytes
constexpr uint8_t entropy_per_byte = 0x21;  // answer: 4 bytes, thousandths of a bit per byte
}  // namespace request_code

/// The largest bulk read.
constexpr uint32_t bulk_limit = 1u << 30;

enum class request_kind {
  entropy_level,
  read_now,
  read_blocking,
  write_entropy,
  process_id,
  bulk_read,
  entropy_per_byte,
  invalid,  ///< an unknown code, or a bulk read of 0 or more than bulk_limit bytes
};

struct request {
  request_kind kind = request_kind::invalid;
  uint32_t size = 0;  ///< bytes asked for by a read
};

/// Parses the request at the front of `data`: the bytes it takes, or 0 when more are needed to
/// tell. A write of entropy and an invalid request are told from their first byte.
size_t parse_request(const uint8_t* data, size_t size, request& out);

/// The longest request.
constexpr size_t longest_request = 5;

/// Writes `value` big-endian into four bytes.
inline void put_be32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

inline uint32_t get_be32(const uint8_t* in) {
  return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | uint32_t{in[3]};
}

}  // namespace zuv::share
