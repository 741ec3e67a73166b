#include "protocol/crc32c.h"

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
// The SSE 4.2 instruction computes exactly this CRC, eight bytes at a time. One instruction takes
// three cycles but a new one can start every cycle, so long inputs run as three independent
// streams over consecutive blocks, whose CRCs are then joined.
constexpr size_t stream_block = 256;

// Shifting a CRC register over `stream_block` zero bytes is linear over GF(2): the table holds
// the image of each byte of the register, so the shift is four look-ups.
using shift_table = std::array<std::array<uint32_t, 256>, 4>;

constexpr uint32_t shift_over_zeros(uint32_t crc, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = table[crc & 0xFF] ^ (crc >> 8);
  return crc;
}

constexpr shift_table make_shift_table() {
  std::array<uint32_t, 32> bit_image{};
  for (size_t bit = 0; bit < 32; ++bit) bit_image[bit] = shift_over_zeros(uint32_t{1} << bit, stream_block);
  shift_table shift{};
  for (size_t byte = 0; byte < 4; ++byte) {
    for (uint32_t value = 0; value < 256; ++value) {
      uint32_t image = 0;
      for (size_t bit = 0; bit < 8; ++bit) {
        if (value >> bit & 1) image ^= bit_image[8 * byte + bit];
      }
      shift[byte][value] = image;
    }
  }
  return shift;
}

constexpr shift_table block_shift = make_shift_table();

uint32_t shift_block(uint32_t crc) {
  return block_shift[0][crc & 0xFF] ^ block_shift[1][crc >> 8 & 0xFF] ^ block_shift[2][crc >> 16 & 0xFF] ^
         block_shift[3][crc >> 24];
}

__attribute__((target("sse4.2"))) inline uint64_t crc_word(uint64_t crc, const uint8_t* data) {
  uint64_t word;
  std::memcpy(&word, data, 8);
  return __builtin_ia32_crc32di(crc, word);
}

__attribute__((target("sse4.2"))) uint32_t crc_sse42(uint32_t crc, const uint8_t* data, size_t size) {
  uint64_t first = crc;
  while (size >= 3 * stream_block) {
    uint64_t second = 0, third = 0;
    for (size_t i = 0; i < stream_block; i += 8) {
      first = crc_word(first, data + i);
      second = crc_word(second, data + stream_block + i);
      third = crc_word(third, data + 2 * stream_block + i);
    }
    first = shift_block(static_cast<uint32_t>(first)) ^ second;
    first = shift_block(static_cast<uint32_t>(first)) ^ third;
    data += 3 * stream_block;
    size -= 3 * stream_block;
  }
  for (; size >= 8; size -= 8, data += 8) first = crc_word(first, data);
  crc = static_cast<uint32_t>(first);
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
  if (have_sse42()) return ~crc_sse42(0xFFFFFFFF, data, size);
#endif
  return ~crc_portable(0xFFFFFFFF, data, size);
}

}  // namespace zuv
