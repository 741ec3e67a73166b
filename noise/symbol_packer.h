// Packs symbols of n bits into bytes, most significant bit first, across calls: the bits of a
// byte not yet complete wait for the next symbols.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuv {

class symbol_packer {
 public:
  /// Appends `count` symbols of `n` bits (1 to 8) to the bits held, writes each byte completed to
  /// `out` and returns how many: (held_bits() + count * n) / 8.
  size_t pack(const uint8_t* symbols, size_t count, unsigned n, uint8_t* out);
  /// Bits waiting for a byte to complete, 0 to 7.
  unsigned held_bits() const { return held_; }
  /// Drops the bits held.
  void clear() {
    bits_ = 0;
    held_ = 0;
  }

 private:
  uint32_t bits_ = 0;
  unsigned held_ = 0;
};

}  // namespace zuv
