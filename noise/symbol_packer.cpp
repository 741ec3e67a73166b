#include "noise/symbol_packer.h"

namespace zuv {

size_t symbol_packer::pack(const uint8_t* symbols, size_t count, unsigned n, uint8_t* out) {
  // With fewer than 8 bits held and n at most 8, each symbol completes at most one byte.
  uint32_t bits = bits_;
  unsigned held = held_;
  size_t written = 0;
  for (size_t i = 0; i < count; ++i) {
    bits = bits << n | symbols[i];
    held += n;
    if (held >= 8) {
      held -= 8;
      out[written++] = static_cast<uint8_t>(bits >> held);
      bits &= (uint32_t{1} << held) - 1;
    }
  }
  bits_ = bits;
  held_ = held;
  return written;
}

}  // namespace zuv
