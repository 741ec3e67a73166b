// Consistent Overhead Byte Stuffing: removes every 0x00 from a packet so that 0x00 can end it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuv {

/// Largest encoded size of `size` bytes (one byte more per 254, plus one).
constexpr size_t cobs_max_encoded(size_t size) { return size + size / 254 + 1; }

/// Encodes `size` bytes into `out` (room for cobs_max_encoded(size)); returns the encoded size.
size_t cobs_encode(const uint8_t* data, size_t size, uint8_t* out);

/// Decodes `size` encoded bytes into `out` (room for `size` bytes); returns the decoded size, or -1
/// when the input is not a valid encoding. The caller has cut the input at the 0x00 delimiters, so
/// none is among them: a 0x00 inside a block is not looked for again.
long cobs_decode(const uint8_t* data, size_t size, uint8_t* out);

/// Decodes the start of an encoding of which only the first `size` bytes have arrived: up to
/// `want` bytes into `out` (room for `want`); returns how many are known so far, fewer than `want`
/// while the input is too short, or -1 when it cannot begin a valid encoding. A zero that ends a
/// block counts as known only once the next block has begun.
long cobs_decode_prefix(const uint8_t* data, size_t size, uint8_t* out, size_t want);

}  // namespace zuv
