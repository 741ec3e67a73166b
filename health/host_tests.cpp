#include "health/host_tests.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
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

// First position in [from, end) where data[i] == data[i - 1], or `end`; from >= 1.
size_t next_equal_neighbour(const uint8_t* data, size_t from, size_t end) {
  size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= end; i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i - 1));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(here, before));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < end; ++i) {
    if (data[i] == data[i - 1]) return i;
  }
  return end;
}

// How many of `size` bytes equal `value`.
uint32_t count_equal(const uint8_t* data, size_t size, uint8_t value) {
  uint32_t found = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(static_cast<char>(value));
  while (i + 16 <= size) {
    // Byte counters take at most 255 rounds before they are summed.
    __m128i counts = _mm_setzero_si128();
    const size_t rounds = std::min<size_t>((size - i) / 16, 255);
    for (size_t r = 0; r < rounds; ++r, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(v, wanted));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    found += static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < size; ++i) found += data[i] == value;
  return found;
}

}  // namespace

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

void host_tests::bulk(const uint8_t* data, size_t size, host_failures& found) {
  size_t i = 0;
  // The run and the window the previous piece left open are finished symbol by symbol.
  while (i < size && (seen_ != 0 || !started_)) symbol(data[i++], found);
  while (i < size) {
    // Here a window starts at data[i] and the run before it is in last_ and run_.
    const size_t end = std::min(size, i + host_proportion_window);
    if (end - i < host_proportion_window) {
      while (i < size) symbol(data[i++], found);
      return;
    }
    // Runs: the count grows only where a byte equals the one before it, and starts again at 1
    // everywhere else.
    if (data[i] == last_) {
      if (++run_ >= cutoffs_.repetition) {
        ++found.repetition;
        run_ = 1;
      }
    } else {
      run_ = 1;
    }
    for (size_t at = i + 1;;) {
      const size_t equal = next_equal_neighbour(data, at, end);
      if (equal > at) run_ = 1;
      if (equal == end) break;
      if (++run_ >= cutoffs_.repetition) {
        ++found.repetition;
        run_ = 1;
      }
      at = equal + 1;
    }
    last_ = data[end - 1];
    // The window as a whole: its first byte and how often it occurs among the rest.
    const uint32_t matches = 1 + count_equal(data + i + 1, host_proportion_window - 1, data[i]);
    if (matches >= cutoffs_.proportion) ++found.proportion;
    first_ = data[i];
    count_ = matches;
    seen_ = 0;
    window_failed_ = matches >= cutoffs_.proportion;
    i = end;
  }
}

}  // namespace zuv::health
