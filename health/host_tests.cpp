#include "health/host_tests.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace zuv::health {

namespace {

// log P(X = k) for X ~ Binomial(trials, p).
double log_binomial(uint32_t trials, uint32_t k, double p) {
  return std::lgamma(trials + 1.0) - std::lgamma(k + 1.0) - std::lgamma(trials - k + 1.0) + k * std::log(p) +
         (trials - k) * std::log1p(-p);
}

// The smallest c with P(1 + X >= c) <= alpha for X ~ Binomial(trials, p): the window's first
// symbol plus its matches among the other trials.
uint32_t binomial_cutoff(uint32_t trials, double p, double alpha) {
  double tail = 0;  // P(X >= k), summed from the top down
  for (uint32_t k = trials + 1; k-- > 0;) {
    tail += std::exp(log_binomial(trials, k, p));
    if (tail > alpha) return k + 2;  // X >= k + 1, i.e. a count of k + 2, is still rare enough
  }
  return 1;
}

// One window of the adaptive proportion test in a single pass: bit k of `equal` says whether byte
// k equals the byte before it (`before` for byte 0); the result is how often byte 0 occurs in the
// window, itself included.
struct window_scan {
  uint64_t equal[host_proportion_window / 64];
  uint32_t matches;
};

void scan_portable(const uint8_t* w, uint8_t before, window_scan& scan) {
  std::fill(std::begin(scan.equal), std::end(scan.equal), uint64_t{0});
  scan.matches = 0;
  for (size_t k = 0; k < host_proportion_window; ++k) {
    const uint8_t previous = k == 0 ? before : w[k - 1];
    scan.equal[k / 64] |= static_cast<uint64_t>(w[k] == previous) << (k % 64);
    scan.matches += w[k] == w[0];
  }
}

#if defined(__SSE2__)
void scan_sse2(const uint8_t* w, uint8_t before, window_scan& scan) {
  const __m128i first = _mm_set1_epi8(static_cast<char>(w[0]));
  __m128i counts = _mm_setzero_si128();  // 32 rounds at most: no byte counter overflows
  std::fill(std::begin(scan.equal), std::end(scan.equal), uint64_t{0});
  for (size_t j = 0; j < host_proportion_window / 16; ++j) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * j));
    counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(here, first));
    uint64_t bits;
    if (j == 0) {
      // No load reaches before the window: bytes 1 to 16 against 0 to 15, and byte 0 by itself.
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 1));
      bits = (static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(next, here)))) << 1 |
              uint64_t{w[0] == before}) &
             0xFFFF;
    } else {
      const __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * j - 1));
      bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, previous)));
    }
    scan.equal[j / 4] |= bits << (16 * (j % 4));
  }
  const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
  scan.matches = static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void scan_avx2(const uint8_t* w, uint8_t before, window_scan& scan) {
  const __m256i first = _mm256_set1_epi8(static_cast<char>(w[0]));
  __m256i counts = _mm256_setzero_si256();  // 16 rounds at most
  for (size_t j = 0; j < host_proportion_window / 32; ++j) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32 * j));
    counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(here, first));
    uint64_t bits;
    if (j == 0) {
      const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 1));
      bits = (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(next, here))))
                  << 1 |
              uint64_t{w[0] == before}) &
             0xFFFFFFFF;
    } else {
      const __m256i previous = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32 * j - 1));
      bits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, previous)));
    }
    if (j % 2 == 0) {
      scan.equal[j / 2] = bits;
    } else {
      scan.equal[j / 2] |= bits << 32;
    }
  }
  const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());
  scan.matches = static_cast<uint32_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                       _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// 64 bytes at a time, the comparisons giving their bit masks directly.
__attribute__((target("avx512f,avx512bw"))) void scan_avx512(const uint8_t* w, uint8_t before,
                                                             window_scan& scan) {
  const __m512i first = _mm512_set1_epi8(static_cast<char>(w[0]));
  uint32_t matches = 0;
  for (size_t j = 0; j < host_proportion_window / 64; ++j) {
    const __m512i here = _mm512_loadu_si512(w + 64 * j);
    matches += static_cast<uint32_t>(__builtin_popcountll(_mm512_cmpeq_epi8_mask(here, first)));
    if (j == 0) {
      // No load reaches before the window: bytes 1 to 63 against 0 to 62, and byte 0 by itself.
      const __m512i next = _mm512_maskz_loadu_epi8(~uint64_t{0} >> 1, w + 1);
      const uint64_t bits = _mm512_cmpeq_epi8_mask(next, here) & (~uint64_t{0} >> 1);
      scan.equal[0] = bits << 1 | uint64_t{w[0] == before};
    } else {
      scan.equal[j] = _mm512_cmpeq_epi8_mask(here, _mm512_loadu_si512(w + 64 * j - 1));
    }
  }
  scan.matches = matches;
}
#endif

using scan_function = void (*)(const uint8_t*, uint8_t, window_scan&);

// The scans this build and this processor have, the fastest last.
std::vector<scan_function> available_scans() {
  std::vector<scan_function> scans = {scan_portable};
#if defined(__SSE2__)
  scans.push_back(scan_sse2);
#endif
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2")) scans.push_back(scan_avx2);
  if (__builtin_cpu_supports("avx512bw")) scans.push_back(scan_avx512);
#endif
  return scans;
}

std::atomic<scan_function> chosen_scan{nullptr};

void scan_window(const uint8_t* w, uint8_t before, window_scan& scan) {
  scan_function scan_with = chosen_scan.load(std::memory_order_relaxed);
  if (scan_with == nullptr) {
    scan_with = available_scans().back();
    chosen_scan.store(scan_with, std::memory_order_relaxed);
  }
  scan_with(w, before, scan);
}

// The first position from `from` on whose bit is `set`, or host_proportion_window.
size_t next_bit(const uint64_t* bits, size_t from, bool set) {
  while (from < host_proportion_window) {
    const uint64_t word = (set ? bits[from / 64] : ~bits[from / 64]) >> (from % 64);
    if (word != 0) return std::min<size_t>(host_proportion_window, from + static_cast<size_t>(__builtin_ctzll(word)));
    from = (from / 64 + 1) * 64;
  }
  return host_proportion_window;
}

}  // namespace

unsigned host_scan_paths() { return static_cast<unsigned>(available_scans().size()); }

void use_host_scan_path(unsigned path) {
  const std::vector<scan_function> scans = available_scans();
  chosen_scan.store(scans[std::min<size_t>(path, scans.size() - 1)], std::memory_order_relaxed);
}

host_cutoffs host_cutoffs_for(double bits, int alpha_exponent) {
  bits = std::clamp(bits, 1.0 / 64, 16.0);
  const double alpha = std::ldexp(1.0, -alpha_exponent);
  host_cutoffs cutoffs{};
  // A run of C equal symbols has probability at most 2^-bits(C - 1) at each position.
  cutoffs.repetition = 1 + static_cast<uint32_t>(std::ceil(alpha_exponent / bits - 1e-9));
  cutoffs.proportion = binomial_cutoff(host_proportion_window - 1, std::exp2(-bits), alpha);
  return cutoffs;
}

host_tests::host_tests(symbol_view view, int alpha_exponent)
    : view_(view), cutoffs_(host_cutoffs_for(view.bits, alpha_exponent)) {
  view_.bytes = std::clamp(view_.bytes, 1u, 2u);
}

void host_tests::restart() {
  partial_ = partial_bytes_ = 0;
  started_ = false;
  run_ = seen_ = count_ = 0;
  window_failed_ = false;
}

void host_tests::symbol(uint32_t value, host_failures& found) {
  if (started_ && value == last_) {
    if (++run_ >= cutoffs_.repetition) {
      ++found.repetition;
      run_ = 1;  // counting starts again, so that a stuck source fails once every cutoff - 1 symbols
    }
  } else {
    last_ = value;
    run_ = 1;
  }
  started_ = true;
  if (seen_ == 0) {
    first_ = value;
    count_ = 1;
    window_failed_ = false;
  } else if (value == first_ && ++count_ >= cutoffs_.proportion && !window_failed_) {
    ++found.proportion;
    window_failed_ = true;
  }
  if (++seen_ == host_proportion_window) seen_ = 0;
}

host_failures host_tests::run_one_by_one(const uint8_t* data, size_t size) {
  host_failures found;
  for (size_t i = 0; i < size; ++i) {
    partial_ |= static_cast<uint32_t>(data[i]) << (8 * partial_bytes_);
    if (++partial_bytes_ == view_.bytes) {
      symbol(partial_, found);
      partial_ = partial_bytes_ = 0;
    }
  }
  return found;
}

host_failures host_tests::run(const uint8_t* data, size_t size) {
  if (view_.bytes != 1) return run_one_by_one(data, size);  // raw samples: not worth a fast path
  host_failures found;
  bulk(data, size, found);
  return found;
}

void host_tests::count_runs(const uint64_t* equal, host_failures& found) {
  // A run of ones in the mask is bytes equal to the one before: the count grows through it.
  for (size_t at = 0;;) {
    const size_t same = next_bit(equal, at, true);
    if (same > at) run_ = 1;
    if (same == host_proportion_window) break;
    const size_t differs = next_bit(equal, same, false);
    for (size_t k = same; k < differs; ++k) {
      if (++run_ >= cutoffs_.repetition) {
        ++found.repetition;
        run_ = 1;
      }
    }
    at = differs;
  }
}

void host_tests::bulk(const uint8_t* data, size_t size, host_failures& found) {
  size_t i = 0;
  // The window the previous piece left open is finished symbol by symbol.
  while (i < size && (seen_ != 0 || !started_)) symbol(data[i++], found);
  for (; i + host_proportion_window <= size; i += host_proportion_window) {
    const uint8_t* w = data + i;
    window_scan scan;
    scan_window(w, static_cast<uint8_t>(last_), scan);
    // Runs: the count grows by one for each byte equal to the one before it, and starts again at 1
    // at each byte that differs. Most windows hold no two equal neighbours next to each other, and
    // then no run longer than 2 bytes besides the one coming in: they need no counting.
    uint64_t pairs = 0;
    for (size_t k = 0; k < std::size(scan.equal); ++k) {
      const uint64_t carried = k == 0 ? 0 : scan.equal[k - 1] >> 63;
      pairs |= scan.equal[k] & (scan.equal[k] << 1 | carried);
    }
    if (pairs == 0 && cutoffs_.repetition > 2 && run_ + 1 < cutoffs_.repetition) {
      run_ = (scan.equal[std::size(scan.equal) - 1] >> 63) != 0 ? 2 : 1;
    } else {
      count_runs(scan.equal, found);
    }
    last_ = w[host_proportion_window - 1];
    first_ = w[0];
    count_ = scan.matches;
    window_failed_ = scan.matches >= cutoffs_.proportion;
    if (window_failed_) ++found.proportion;
  }
  while (i < size) symbol(data[i++], found);
}

}  // namespace zuv::health
