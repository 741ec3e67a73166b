#include "noise/alias_table.h"

#include <algorithm>
#include <array>
#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "noise/cpu_features.h"

namespace zuv {

namespace {

constexpr size_t max_columns = size_t{1} << 12;

void draw_bytes_portable(const uint32_t* entries, unsigned bits, const uint8_t* words, size_t count,
                         uint8_t* out) {
  const uint32_t fraction_mask = (uint32_t{1} << (32 - bits)) - 1, column_mask = (1u << bits) - 1;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t word = load_big_endian(words + 4 * i);
    const uint32_t column = word >> (32 - bits);
    const uint32_t entry = entries[column];
    out[i] = static_cast<uint8_t>((word & fraction_mask) < entry >> bits ? column : entry & column_mask);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight draws at a time with a gather. Thresholds and fractions are below 2^31, so the signed
// comparison serves.
__attribute__((target("avx2"))) void draw_bytes_avx2(const uint32_t* entries, unsigned bits,
                                                     const uint8_t* words, size_t count, uint8_t* out) {
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                        6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m256i fraction_mask = _mm256_set1_epi32(static_cast<int>((uint32_t{1} << (32 - bits)) - 1));
  const __m256i column_mask = _mm256_set1_epi32(static_cast<int>((1u << bits) - 1));
  const __m128i column_shift = _mm_cvtsi32_si128(static_cast<int>(32 - bits));
  const __m128i threshold_shift = _mm_cvtsi32_si128(static_cast<int>(bits));
  // The low byte of each 32-bit lane, in lane order, into the low 4 bytes of each half.
  const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0,
                                             4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i word =
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 4 * i)), swap);
    const __m256i column = _mm256_srl_epi32(word, column_shift);
    const __m256i entry = _mm256_i32gather_epi32(reinterpret_cast<const int*>(entries), column, 4);
    const __m256i keep =
        _mm256_cmpgt_epi32(_mm256_srl_epi32(entry, threshold_shift), _mm256_and_si256(word, fraction_mask));
    const __m256i drawn = _mm256_blendv_epi8(_mm256_and_si256(entry, column_mask), column, keep);
    const __m256i packed = _mm256_shuffle_epi8(drawn, low_bytes);
    const uint32_t first = static_cast<uint32_t>(_mm256_cvtsi256_si32(packed));
    const uint32_t second = static_cast<uint32_t>(_mm256_extract_epi32(packed, 4));
    const uint64_t both = uint64_t{second} << 32 | first;
    __builtin_memcpy(out + i, &both, 8);
  }
  draw_bytes_portable(entries, bits, words + 4 * i, count - i, out + i);
}

#endif

}  // namespace

void alias_tables::resize(size_t tables, unsigned bits) {
  bits_ = bits;
  fraction_mask_ = static_cast<uint32_t>((uint64_t{1} << (32 - bits)) - 1);
  column_mask_ = (1u << bits) - 1;
  entries_.resize(tables << bits);
}

void alias_tables::build(size_t table, const double* weights) {
  // The work lists live on the stack: this runs at every calibration interval.
  const size_t columns = size_t{1} << bits_;
  uint32_t* entries = entries_.data() + (table << bits_);
  const double full = std::ldexp(1.0, static_cast<int>(32 - bits_));
  double total = 0;
  for (size_t i = 0; i < columns; ++i) total += weights[i];
  std::array<double, max_columns> scaled;
  std::array<uint16_t, max_columns> small, large;
  size_t smalls = 0, larges = 0;
  const double scale = total > 0 ? static_cast<double>(columns) / total : 0;
  // Without branches: which list a column joins is as good as random, so branches would mostly
  // be mispredicted. Each column is written to both lists and only one count moves.
  for (size_t i = 0; i < columns; ++i) {
    scaled[i] = total > 0 ? weights[i] * scale : 1.0;
    // Kept whatever the fraction: the largest fraction goes to the alias, which is the column.
    entries[i] = fraction_mask_ << bits_ | static_cast<uint32_t>(i);
    const size_t is_small = scaled[i] < 1.0;
    small[smalls] = large[larges] = static_cast<uint16_t>(i);
    smalls += is_small;
    larges += 1 - is_small;
  }
  while (smalls > 0 && larges > 0) {
    const uint16_t s = small[--smalls], l = large[larges - 1];
    const auto threshold = static_cast<uint32_t>(std::min(full - 1, scaled[s] * full + 0.5));
    entries[s] = threshold << bits_ | l;
    scaled[l] -= 1.0 - scaled[s];
    const size_t now_small = scaled[l] < 1.0;
    larges -= now_small;
    small[smalls] = l;
    smalls += now_small;
  }
  // What is left (rounding) keeps its own column.
}

void alias_tables::draw_bytes(const uint8_t* words, size_t count, uint8_t* out) const {
#if defined(__x86_64__) && defined(__GNUC__)
  if (have_avx2()) {
    draw_bytes_avx2(entries_.data(), bits_, words, count, out);
    return;
  }
#endif
  draw_bytes_portable(entries_.data(), bits_, words, count, out);
}

}  // namespace zuv
