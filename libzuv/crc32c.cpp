/*
 * Computes the CRC-32C of a buffer, with the processor's SSE 4.2 instruction where it exists and a
 * byte-wise table otherwise. Both routines work on the bare register, while crc32c() sets it to
 * all ones and inverts the result, so they must agree on every input.
 */
#include "libzuv/crc32c.h"

#include <array>
#include <cstring>

namespace zuv {

namespace {

constexpr uint32_t polynomial = 0x82F63B78;  // reflected 0x1EDC6F41

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? polynomial : 0);
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> table = make_table();

uint32_t crc_portable(uint32_t crc, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// The SSE 4.2 instruction computes exactly this CRC, eight bytes at a time.
__attribute__((target("sse4.2"))) uint32_t crc_sse42(uint32_t crc, const uint8_t* data, size_t size) {
  uint64_t wide = crc;
  for (; size >= 8; size -= 8, data += 8) {
    uint64_t word;
    // memcpy allows data at any alignment. With 20 bytes, two words are taken here and the last 4
    // bytes singly below.
    std::memcpy(&word, data, 8);
    wide = __builtin_ia32_crc32di(wide, word);
  }
  crc = static_cast<uint32_t>(wide);
  for (; size > 0; --size, ++data) crc = __builtin_ia32_crc32qi(crc, *data);
  return crc;
}

bool have_sse42() {
  static const bool supported = __builtin_cpu_supports("sse4.2");
  return supported;
}
#endif

}  // namespace

uint32_t crc32c(const uint8_t* data, size_t size) {
#if defined(__x86_64__)
  // Empty input leaves the register at all ones, so its checksum is 0.
  if (have_sse42()) return ~crc_sse42(0xFFFFFFFF, data, size);
#endif
  return ~crc_portable(0xFFFFFFFF, data, size);
}

}  // namespace zuv
