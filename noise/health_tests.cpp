#include "noise/health_tests.h"

#include <algorithm>
#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "noise/cpu_features.h"

namespace zuv {

namespace {

double log_binomial_term(uint32_t trials, uint32_t k, double log_p, double log_q) {
  return std::lgamma(trials + 1.0) - std::lgamma(k + 1.0) - std::lgamma(trials - k + 1.0) + k * log_p +
         (trials - k) * log_q;
}

double alpha_of(unsigned alpha_exponent) { return std::ldexp(1.0, -static_cast<int>(alpha_exponent)); }

// Equality of neighbours as a bit mask: bit i says symbols[base + i] == symbols[base + i - 1]
// (never set for the very first symbol), for the up to 64 symbols from `base`.
uint64_t equal_neighbours(const uint8_t* symbols, size_t base, size_t count) {
  const size_t end = std::min(count, base + 64);
  uint64_t mask = 0;
#if defined(__SSE2__)
  // The first word is compared one symbol later and shifted back, so no load reaches before it.
  const size_t from = base == 0 ? 1 : base;
  if (from + 64 <= count) {
    for (unsigned k = 0; k < 4; ++k) {
      const uint8_t* at = symbols + from + 16 * k;
      const __m128i equal = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 1)));
      mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(equal))) << (16 * k);
    }
    return base == 0 ? mask << 1 : mask;
  }
#endif
  for (size_t j = std::max<size_t>(base, 1); j < end; ++j) {
    mask |= static_cast<uint64_t>(symbols[j] == symbols[j - 1]) << (j - base);
  }
  return mask;
}

// How many of `count` symbols equal `symbol`.
uint32_t count_equal(const uint8_t* symbols, size_t count, uint8_t symbol) {
  uint32_t found = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(static_cast<char>(symbol));
  while (i + 16 <= count) {
    // Byte counters take at most 255 rounds before they are summed.
    __m128i counts = _mm_setzero_si128();
    const size_t rounds = std::min<size_t>((count - i) / 16, 255);
    for (size_t r = 0; r < rounds; ++r, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(symbols + i));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(v, wanted));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    found += static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < count; ++i) found += symbols[i] == symbol;
  return found;
}

// A 128-bit window of the mask, the earlier word in `low`, shifted toward later positions.
struct mask_pair {
  uint64_t low, high;
  mask_pair shifted(size_t by) const {
    if (by == 0) return *this;
    return {low << by, high << by | low >> (64 - by)};
  }
  mask_pair operator&(const mask_pair& other) const { return {low & other.low, high & other.high}; }
};

// Do the `length` bits of the current word ending at some position (looking back into the word
// before) all say "equal"? After the passes a bit stays set when it and the `length` - 1 bits
// before it are all set.
inline bool ends_equal_run(uint64_t previous, uint64_t word, size_t length) {
  // Most words hold no two neighbouring equalities, and then no longer run either.
  if (length >= 2 && (word & (word << 1 | previous >> 63)) == 0) return false;
  mask_pair run{previous, word};
  size_t covered = 1;
  while (covered * 2 <= length) {
    run = run & run.shifted(covered);
    covered *= 2;
  }
  run = run & run.shifted(length - covered);
  return run.high != 0;
}

// Does some symbol end a run of at least `length` + 1 equal symbols (length 1 to 63)?
bool has_equal_run(const uint8_t* symbols, size_t count, size_t length) {
  uint64_t previous = 0;
  for (size_t base = 0; base < count; base += 64) {
    const uint64_t word = equal_neighbours(symbols, base, count);
    if (ends_equal_run(previous, word, length)) return true;
    previous = word;
  }
  return false;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same two scans with 32 symbols per instruction, for processors that have AVX2.

// Bit i: symbols at + i and at + i - 1 are equal, for 32 symbols.
__attribute__((target("avx2"))) inline uint64_t equal_neighbours_avx2(const uint8_t* at) {
  const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 1));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, before)));
}

// Longest run length (as has_equal_run counts it) that compare_back_avx2 takes: beyond it the
// comparisons per symbol cost more than the masks.
constexpr size_t compare_back_limit = 8;

// Bytes of `here` equal to the symbol `back` places before each of them, for 1 <= back <= 16;
// `before` holds, per 128-bit lane, the 16 symbols before that lane.
template <int back>
__attribute__((target("avx2"), always_inline)) inline __m256i equal_back(__m256i here, __m256i before) {
  return _mm256_cmpeq_epi8(here, _mm256_alignr_epi8(here, before, 16 - back));
}

template <size_t... backs>
__attribute__((target("avx2"), always_inline)) inline __m256i equal_to_all_before(__m256i here, __m256i before,
                                                                                   std::index_sequence<backs...>) {
  __m256i run = _mm256_set1_epi8(-1);
  ((run = _mm256_and_si256(run, equal_back<static_cast<int>(backs) + 1>(here, before))), ...);
  return run;
}

// The same answer as has_equal_run for `length` symbols before: each symbol is compared with the
// `length` symbols before it, 32 symbols at a time, the symbols before each lane taken from the
// registers rather than loaded again (a load across the stores that just wrote the symbols would
// wait for them). Positions before `length` cannot end such a run and are left out.
template <size_t length>
__attribute__((target("avx2"))) bool compare_back_avx2(const uint8_t* symbols, size_t count) {
  __m256i found = _mm256_setzero_si256();
  __m256i previous = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(symbols + i));
    const __m256i before = _mm256_permute2x128_si256(previous, here, 0x21);
    __m256i run = equal_to_all_before(here, before, std::make_index_sequence<length>{});
    if (i == 0) {
      // Byte j stays only when j >= length.
      const __m256i positions = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                                 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
      run = _mm256_and_si256(run, _mm256_cmpgt_epi8(positions, _mm256_set1_epi8(static_cast<char>(length - 1))));
    }
    found = _mm256_or_si256(found, run);
    previous = here;
  }
  if (_mm256_testz_si256(found, found) == 0) return true;
  // The last symbols: runs ending at i or later, with the `length` symbols before i.
  return i < count && i >= length && has_equal_run(symbols + i - length, count - i + length, length);
}

__attribute__((target("avx2"))) bool compare_back_dispatch(const uint8_t* symbols, size_t count, size_t length) {
  switch (length) {
    case 1: return compare_back_avx2<1>(symbols, count);
    case 2: return compare_back_avx2<2>(symbols, count);
    case 3: return compare_back_avx2<3>(symbols, count);
    case 4: return compare_back_avx2<4>(symbols, count);
    case 5: return compare_back_avx2<5>(symbols, count);
    case 6: return compare_back_avx2<6>(symbols, count);
    case 7: return compare_back_avx2<7>(symbols, count);
    default: return compare_back_avx2<8>(symbols, count);
  }
}

__attribute__((target("avx2"))) bool has_equal_run_avx2(const uint8_t* symbols, size_t count, size_t length) {
  if (length >= 1 && length <= compare_back_limit && count >= 64) return compare_back_dispatch(symbols, count, length);
  uint64_t previous = 0;
  for (size_t base = 0; base < count; base += 64) {
    const size_t from = base == 0 ? 1 : base;
    uint64_t word;
    if (from + 64 <= count) {
      word = equal_neighbours_avx2(symbols + from) | equal_neighbours_avx2(symbols + from + 32) << 32;
      if (base == 0) word <<= 1;
    } else {
      word = equal_neighbours(symbols, base, count);
    }
    if (ends_equal_run(previous, word, length)) return true;
    previous = word;
  }
  return false;
}

__attribute__((target("avx2"))) uint32_t count_equal_avx2(const uint8_t* symbols, size_t count,
                                                          uint8_t symbol) {
  uint32_t found = 0;
  size_t i = 0;
  const __m256i wanted = _mm256_set1_epi8(static_cast<char>(symbol));
  while (i + 32 <= count) {
    __m256i counts = _mm256_setzero_si256();
    const size_t rounds = std::min<size_t>((count - i) / 32, 255);
    for (size_t r = 0; r < rounds; ++r, i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(symbols + i));
      counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(v, wanted));
    }
    const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());
    found += static_cast<uint32_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                   _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
  }
  return found + count_equal(symbols + i, count - i, symbol);
}
#else
bool have_avx2() { return false; }
bool has_equal_run_avx2(const uint8_t* symbols, size_t count, size_t length) {
  return has_equal_run(symbols, count, length);
}
uint32_t count_equal_avx2(const uint8_t* symbols, size_t count, uint8_t symbol) {
  return count_equal(symbols, count, symbol);
}
#endif

}  // namespace

double claimed_entropy(unsigned n) { return n <= 6 ? n : 6.5; }

uint32_t repetition_cutoff(unsigned n, unsigned alpha_exponent) {
  return 1 + static_cast<uint32_t>(std::ceil(alpha_exponent / claimed_entropy(n)));
}

uint32_t proportion_window(unsigned n) { return n == 1 ? 1024 : 512; }

uint32_t proportion_cutoff(unsigned n, unsigned alpha_exponent) {
  // The smallest c with P[Bin(W, 2^-H) >= c] <= alpha: one plus the critical binomial value.
  const uint32_t window = proportion_window(n);
  const double p = std::exp2(-claimed_entropy(n));
  const double log_p = std::log(p), log_q = std::log1p(-p), alpha = alpha_of(alpha_exponent);
  double tail = 0;
  for (uint32_t c = window + 1; c-- > 0;) {
    const double with_c = tail + std::exp(log_binomial_term(window, c, log_p, log_q));
    if (with_c > alpha) return c + 1;
    tail = with_c;
  }
  return 0;
}

std::optional<bit_count_bounds> bit_count_cutoffs(uint32_t bits, unsigned alpha_exponent) {
  // The largest k with P[Bin(bits, 1/2) <= k] <= alpha/2; the upper bound mirrors it.
  const double half_alpha = alpha_of(alpha_exponent) / 2, log_half = std::log(0.5);
  const double spread = 40.0 * std::sqrt(static_cast<double>(bits)) / 2;  // 40 sigma: far beyond alpha
  const double start = bits / 2.0 - spread;
  uint32_t k = start > 0 ? static_cast<uint32_t>(start) : 0;
  double cdf = 0;
  std::optional<uint32_t> low;
  for (; k <= bits; ++k) {
    cdf += std::exp(log_binomial_term(bits, k, log_half, log_half));
    if (cdf > half_alpha) break;
    low = k;
  }
  if (!low) return std::nullopt;
  return bit_count_bounds{*low, bits - *low};
}

health_tests::health_tests(unsigned n, unsigned alpha_exponent, uint32_t block_bits, test_switches on,
                           failure_counters& counters)
    : on_(on),
      counters_(&counters),
      repetition_cutoff_(repetition_cutoff(n, alpha_exponent)),
      window_(proportion_window(n)),
      proportion_cutoff_(proportion_cutoff(n, alpha_exponent)),
      bounds_(bit_count_cutoffs(block_bits, alpha_exponent)) {}

void health_tests::repetition_one(uint8_t symbol) {
  if (run_ > 0 && symbol == last_) {
    ++run_;
  } else {
    last_ = symbol;
    run_ = 1;
  }
  if (!on_.repetition || run_ < repetition_cutoff_) return;
  block_.repetition = true;
  // A run counts once for each full cutoff it spans, so a stuck source keeps counting.
  if (run_ % repetition_cutoff_ == 0) ++counters_->repetition;
}

void health_tests::proportion_one(uint8_t symbol) {
  if (seen_ == 0) {
    first_ = symbol;
    matches_ = 1;
  } else if (symbol == first_) {
    ++matches_;
  } else {
    if (++seen_ == window_) seen_ = 0;
    return;
  }
  // The window fails once, at the symbol that brings its count to the cutoff.
  if (on_.proportion && matches_ == proportion_cutoff_) {
    block_.proportion = true;
    ++counters_->proportion;
  }
  if (++seen_ == window_) seen_ = 0;
}

void health_tests::test_one_by_one(const uint8_t* symbols, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    repetition_one(symbols[i]);
    proportion_one(symbols[i]);
  }
}

void health_tests::repetition_bulk(const uint8_t* symbols, size_t count) {
  const size_t cutoff = repetition_cutoff_;
  // The first symbols continue the run the last block left; take them one by one.
  const size_t head = std::min(count, cutoff);
  for (size_t i = 0; i < head; ++i) repetition_one(symbols[i]);
  if (head == count) return;
  // From there on, symbol j ends a failing run only if symbols j-cutoff+1 .. j are all equal.
  const bool suspect = have_avx2() ? has_equal_run_avx2(symbols, count, cutoff - 1)
                                   : has_equal_run(symbols, count, cutoff - 1);
  if (suspect) {
    // Possibly a failing run past the head (the check also sees runs within the head): count
    // it exactly.
    for (size_t i = head; i < count; ++i) repetition_one(symbols[i]);
    return;
  }
  // No run of `cutoff` inside the symbols, so the last run is shorter and began after the head.
  size_t run = 1;
  while (symbols[count - 1 - run] == symbols[count - 1]) ++run;
  last_ = symbols[count - 1];
  run_ = run;
}

void health_tests::proportion_bulk(const uint8_t* symbols, size_t count) {
  size_t i = 0;
  while (i < count) {
    if (seen_ == 0) {
      proportion_one(symbols[i++]);
      continue;
    }
    const size_t part = std::min<size_t>(count - i, window_ - seen_);
    const uint32_t found =
        have_avx2() ? count_equal_avx2(symbols + i, part, first_) : count_equal(symbols + i, part, first_);
    if (matches_ < proportion_cutoff_ && matches_ + found >= proportion_cutoff_) {
      for (size_t j = i; j < i + part; ++j) proportion_one(symbols[j]);
    } else {
      matches_ += found;
      seen_ = static_cast<uint32_t>((seen_ + part) % window_);
    }
    i += part;
  }
}

void health_tests::test(const uint8_t* symbols, size_t count) {
  if (count == 0) return;
  repetition_bulk(symbols, count);
  proportion_bulk(symbols, count);
}

block_verdict health_tests::end_block(uint64_t ones) {
  block_verdict verdict = block_;
  if (on_.bit_count && bounds_ && (ones <= bounds_->low || ones >= bounds_->high)) {
    verdict.bit_count = true;
    ++counters_->bit_count;
  }
  block_ = block_verdict{};
  return verdict;
}

}  // namespace zuv
