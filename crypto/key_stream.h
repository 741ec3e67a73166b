// A counter-mode keystream: AES-128-CTR keyed from a seed and a stream number, read as bytes or
// as bits, most significant bit first. The key is the first 16 bytes of the SHA-256 of the seed's
// 8 bytes, least significant first, then the stream number; the counter starts at zero. The same
// seed and stream number give the same bits whatever sizes they are read in, and on every
// platform, which makes the emulated device's output replayable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/crypto.h"

namespace zuv {

class key_stream {
 public:
  /// Throws std::bad_alloc if the hash or the cipher cannot be set up.
  key_stream(uint64_t seed, uint8_t stream_number);
  key_stream(const key_stream&) = delete;
  key_stream& operator=(const key_stream&) = delete;

  /// The next `size` bytes. Bits left over from an unfinished byte are skipped first.
  void take_bytes(uint8_t* out, size_t size);
  /// The next `count` bits (1 to 32) as the low bits of the result, the first bit most significant.
  uint32_t take_bits(unsigned count);
  /// The next 32 bits, from the next whole byte on.
  uint32_t take_u32();
  /// True when no bits of a byte are left unread.
  bool at_byte() const { return bit_count_ == 0; }
  /// A standard normal deviate from the next 64 bits.
  double take_normal();

 private:
  void refill();

  crypto::aes128_ctr cipher_;
  std::vector<uint8_t> buffer_;
  size_t next_ = 0;    // next unread byte of buffer_
  uint64_t bits_ = 0;  // unread bits of a byte already taken, in the low `bit_count_` bits
  unsigned bit_count_ = 0;
};

}  // namespace zuv
