#include "noise/noise_source.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "noise/cpu_features.h"

namespace zuv {

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr int read_noise_reach = 14;  // seven sigma of read noise, in codes

// Probability that the read noise rounds to r codes, for r within the reach.
const std::array<double, 2 * read_noise_reach + 1>& read_noise_weights() {
  static const auto weights = [] {
    std::array<double, 2 * read_noise_reach + 1> w{};
    const auto below = [](double x) { return 0.5 * std::erfc(-x / (read_noise_sigma * std::sqrt(2.0))); };
    for (int r = -read_noise_reach; r <= read_noise_reach; ++r) {
      w[static_cast<size_t>(r + read_noise_reach)] = below(r + 0.5) - below(r - 0.5);
    }
    return w;
  }();
  return weights;
}

// True when the codes stay clear of both ends of the converter's range: mean +- 12 sigma inside.
bool clear_of_the_ends(double mu) {
  const double sigma = std::sqrt(mu + read_noise_sigma * read_noise_sigma);
  const double mean = pedestal_code + mu;
  return mean - 12 * sigma >= 0 && mean + 12 * sigma <= adc_max_code;
}

// True when the n low bits of the code are uniform within 2^-40 in total variation (codes clear
// of the ends): a bound from the characteristic functions of the Poisson count and the read
// noise. The bound falls as mu grows.
bool low_bits_uniform(double mu, unsigned n) {
  const unsigned symbols = 1u << n;
  const double bound = std::ldexp(1.0, -40);
  const auto term = [&](unsigned k) {
    const double theta = two_pi * k / symbols;
    const double folded = two_pi * std::min(k, symbols - k) / symbols;
    return std::exp(-mu * (1 - std::cos(theta)) - read_noise_sigma * read_noise_sigma * folded * folded / 2);
  };
  // The terms fall from k = 1 toward the middle, so (2^n - 1) times the first bounds the sum: that
  // holds from a mean count on that is worked out once for each n.
  static const auto enough = [] {
    const double limit = std::ldexp(1.0, -40);
    std::array<double, 9> mu_from{};
    for (unsigned m = 1; m <= 8; ++m) {
      const double theta = two_pi / (1u << m);
      mu_from[m] = (std::log((1u << m) - 1.0) - std::log(limit) -
                    read_noise_sigma * read_noise_sigma * theta * theta / 2) /
                   (1 - std::cos(theta));
    }
    return mu_from;
  }();
  if (mu >= enough[n]) return true;
  double sum = 0;
  for (unsigned k = 1; k < symbols; ++k) sum += term(k);
  return sum <= bound;
}

// Shifts of a Poisson count of mean below 1 that are drawn at all: beyond, below 1e-20.
constexpr size_t max_shifts = 24;
// Thresholds kept for each symbol at least: the first four are read without a branch.
constexpr size_t min_shift_rows = 5;

// Splits each byte into its two 4-bit symbols, the high one first.
void unpack_nibbles_portable(const uint8_t* packed, size_t bytes, uint8_t* symbols) {
  size_t b = 0;
#if defined(__SSE2__)
  const __m128i low_nibbles = _mm_set1_epi8(0x0f);
  for (; b + 16 <= bytes; b += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + b));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibbles);
    const __m128i low = _mm_and_si128(v, low_nibbles);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(symbols + 2 * b), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(symbols + 2 * b + 16), _mm_unpackhi_epi8(high, low));
  }
#endif
  for (; b < bytes; ++b) {
    symbols[2 * b] = static_cast<uint8_t>(packed[b] >> 4);
    symbols[2 * b + 1] = static_cast<uint8_t>(packed[b] & 15);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same, 32 bytes at a time, for processors with AVX2.
__attribute__((target("avx2"))) void unpack_nibbles_avx2(const uint8_t* packed, size_t bytes,
                                                         uint8_t* symbols) {
  size_t b = 0;
  const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
  for (; b + 32 <= bytes; b += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packed + b));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibbles);
    const __m256i low = _mm256_and_si256(v, low_nibbles);
    // Interleaving works within 128-bit lanes; the permutes put the lanes back in order.
    const __m256i first = _mm256_unpacklo_epi8(high, low), second = _mm256_unpackhi_epi8(high, low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(symbols + 2 * b),
                        _mm256_permute2x128_si256(first, second, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(symbols + 2 * b + 32),
                        _mm256_permute2x128_si256(first, second, 0x31));
  }
  unpack_nibbles_portable(packed + b, bytes - b, symbols + 2 * b);
}

void unpack_nibbles(const uint8_t* packed, size_t bytes, uint8_t* symbols) {
  if (have_avx2()) {
    unpack_nibbles_avx2(packed, bytes, symbols);
  } else {
    unpack_nibbles_portable(packed, bytes, symbols);
  }
}
#else
void unpack_nibbles(const uint8_t* packed, size_t bytes, uint8_t* symbols) {
  unpack_nibbles_portable(packed, bytes, symbols);
}
#endif

// What a code is drawn from given its symbol: the shift thresholds (the k-th of every symbol,
// then the next k) and the alias tables of the unshifted code's high bits given its symbol.
struct code_draws {
  unsigned n;
  const uint32_t* shift_thresholds;
  const uint32_t* high_entries;
  unsigned high_bits;
};

// Each code takes two big-endian words: the first draws its shift given the symbol, the second
// the high bits of the unshifted code given that code's own symbol.
void draw_codes_portable(const code_draws& d, const uint8_t* words, const uint8_t* symbols, size_t count,
                         uint16_t* codes) {
  const uint32_t mask = (1u << d.n) - 1;
  const size_t symbol_count = size_t{1} << d.n;
  const uint32_t fraction_mask = (uint32_t{1} << (32 - d.high_bits)) - 1;
  const uint32_t column_mask = (1u << d.high_bits) - 1;
  for (size_t i = 0; i < count; ++i, words += 8) {
    const uint32_t s = symbols[i];
    const uint32_t* limits = d.shift_thresholds + s;
    const uint32_t choice = load_big_endian(words);
    // Shifts of 4 and more are rare: counted without branches up to there.
    uint32_t k = static_cast<uint32_t>(choice > limits[0]) + (choice > limits[symbol_count]) +
                 (choice > limits[2 * symbol_count]) + (choice > limits[3 * symbol_count]);
    if (k == 4) {
      while (choice > limits[k * symbol_count]) ++k;
    }
    const uint32_t unshifted = (s - k) & mask;
    const uint32_t word = load_big_endian(words + 4);
    const uint32_t column = word >> (32 - d.high_bits);
    const uint32_t entry = d.high_entries[size_t{unshifted} << d.high_bits | column];
    const uint32_t high = (word & fraction_mask) < entry >> d.high_bits ? column : entry & column_mask;
    codes[i] = static_cast<uint16_t>((high << d.n | unshifted) + k);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The k-th shift thresholds of eight symbols: looked up in registers for up to 16 symbols.
__attribute__((target("avx2"))) inline __m256i shift_limits(const code_draws& d, unsigned k, __m256i s) {
  const uint32_t* row = d.shift_thresholds + (size_t{k} << d.n);
  if (d.n > 4) return _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), s, 4);
  if (d.n <= 3) {
    return _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)), s);
  }
  const __m256i low =
      _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)), s);
  const __m256i high =
      _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8)), s);
  return _mm256_blendv_epi8(low, high, _mm256_slli_epi32(s, 28));
}

// The same, eight codes at a time; a group with a shift of 4 or more is drawn by the code above.
__attribute__((target("avx2"))) void draw_codes_avx2(const code_draws& d, const uint8_t* words,
                                                     const uint8_t* symbols, size_t count, uint16_t* codes) {
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                        6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m256i even_then_odd = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i sign = _mm256_set1_epi32(INT32_MIN);
  const __m256i mask = _mm256_set1_epi32(static_cast<int>((1u << d.n) - 1));
  const __m256i fraction_mask = _mm256_set1_epi32(static_cast<int>((uint32_t{1} << (32 - d.high_bits)) - 1));
  const __m256i column_mask = _mm256_set1_epi32(static_cast<int>((1u << d.high_bits) - 1));
  const __m128i high_shift = _mm_cvtsi32_si128(static_cast<int>(32 - d.high_bits));
  const __m128i table_shift = _mm_cvtsi32_si128(static_cast<int>(d.high_bits));
  const __m128i symbol_shift = _mm_cvtsi32_si128(static_cast<int>(d.n));
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t eight;
    __builtin_memcpy(&eight, symbols + i, 8);
    const __m256i s = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(eight)));
    const __m256i first = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 8 * i)), swap),
        even_then_odd);
    const __m256i second = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 8 * i + 32)), swap),
        even_then_odd);
    const __m256i choice = _mm256_xor_si256(_mm256_permute2x128_si256(first, second, 0x20), sign);
    const __m256i word = _mm256_permute2x128_si256(first, second, 0x31);
    // Unsigned comparisons as signed ones with the top bits flipped; each true lane counts -1.
    __m256i minus_k = _mm256_setzero_si256();
    for (unsigned k = 0; k < 4; ++k) {
      minus_k = _mm256_add_epi32(minus_k,
                                 _mm256_cmpgt_epi32(choice, _mm256_xor_si256(shift_limits(d, k, s), sign)));
    }
    if (!_mm256_testz_si256(_mm256_cmpeq_epi32(minus_k, _mm256_set1_epi32(-4)), _mm256_set1_epi32(-1))) {
      draw_codes_portable(d, words + 8 * i, symbols + i, 8, codes + i);
      continue;
    }
    const __m256i unshifted = _mm256_and_si256(_mm256_add_epi32(s, minus_k), mask);
    const __m256i column = _mm256_srl_epi32(word, high_shift);
    const __m256i at = _mm256_or_si256(_mm256_sll_epi32(unshifted, table_shift), column);
    const __m256i entry = _mm256_i32gather_epi32(reinterpret_cast<const int*>(d.high_entries), at, 4);
    const __m256i keep =
        _mm256_cmpgt_epi32(_mm256_srl_epi32(entry, table_shift), _mm256_and_si256(word, fraction_mask));
    const __m256i high = _mm256_blendv_epi8(_mm256_and_si256(entry, column_mask), column, keep);
    const __m256i code =
        _mm256_sub_epi32(_mm256_or_si256(_mm256_sll_epi32(high, symbol_shift), unshifted), minus_k);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(code, code), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), _mm256_castsi256_si128(packed));
  }
  draw_codes_portable(d, words + 8 * i, symbols + i, count - i, codes + i);
}

void draw_codes_given_symbols(const code_draws& d, const uint8_t* words, const uint8_t* symbols, size_t count,
                              uint16_t* codes) {
  if (have_avx2()) {
    draw_codes_avx2(d, words, symbols, count, codes);
  } else {
    draw_codes_portable(d, words, symbols, count, codes);
  }
}
#else
void draw_codes_given_symbols(const code_draws& d, const uint8_t* words, const uint8_t* symbols, size_t count,
                              uint16_t* codes) {
  draw_codes_portable(d, words, symbols, count, codes);
}
#endif

}  // namespace

noise_source::noise_source(uint64_t seed, const noise_faults& faults)
    : faults_(faults), symbol_stream_(seed, 0), code_stream_(seed, 1), draw_stream_(seed, 2) {
  restart(source_setup{});
}

void noise_source::restart(const source_setup& setup) {
  setup_ = setup;
  // The symbol width may have changed: nothing learnt about the distributions is kept.
  uniform_from_ = std::numeric_limits<double>::infinity();
  not_uniform_to_ = -std::numeric_limits<double>::infinity();
  for (base_distribution& base : bases_) base.mu = -1;
  base_ = nullptr;
  calibration_ = calibration(setup.initial_level, setup.auto_calibration, setup.target);
  in_interval_ = 0;
  begin_interval(false);
  calibration_.expect(mean_);
}

bool noise_source::code_fault() const {
  return faulty() && (faults_.stuck || faults_.dead_bits > 0 || faults_.bias_permille > 0 ||
                      faults_.voltage == voltage_fault::low || faults_.voltage == voltage_fault::high);
}

double noise_source::electrons() const {
  if (faulty() && faults_.voltage == voltage_fault::low) return 0;  // the LED gets no power
  double efficiency = 1;
  if (faulty() && faults_.led_drift_ppm != 0) {
    const double periods = std::ldexp(static_cast<double>(index_ - faults_.fault_at), -20);
    efficiency = std::max(0.0, 1 + faults_.led_drift_ppm * 1e-6 * periods);
  }
  return electrons_per_level * efficiency * calibration_.level();
}

void noise_source::build_code_distribution(double mu) {
  code_weights_.assign(adc_max_code + 1, 0.0);
  const auto& noise = read_noise_weights();
  // Electron counts from `first` on with their Poisson probabilities, then the read noise spread
  // over the codes: a plain convolution, clamped to the converter's range only at its ends.
  int first = 0;
  std::vector<double>& counts = electron_weights_;
  if (mu <= 0) {
    counts.assign(1, 1.0);
  } else if (pedestal_code + mu - 13 * std::sqrt(mu) > adc_max_code + read_noise_reach) {
    code_weights_[adc_max_code] = 1;  // far beyond the converter's range
    counts.clear();
  } else {
    const int mode = static_cast<int>(std::min(mu, 2.0 * adc_max_code));
    const int reach = static_cast<int>(10 * std::sqrt(mu)) + 20;  // beyond: below 1e-20
    first = std::max(0, mode - reach);
    const int last = std::min(mode + reach, 2 * adc_max_code);
    counts.assign(static_cast<size_t>(last - first + 1), 0.0);
    const double at_mode = std::exp(mode * std::log(mu) - mu - std::lgamma(mode + 1.0));
    double p = at_mode;
    for (int k = mode; k <= last; ++k) {
      counts[static_cast<size_t>(k - first)] = p;
      p *= mu / (k + 1);
    }
    p = at_mode;
    for (int k = mode; k > first;) {
      p *= k / mu;
      counts[static_cast<size_t>(--k - first)] = p;
    }
  }
  const int offset =
      static_cast<int>(pedestal_code) + first - read_noise_reach;  // code of counts[0], r = -reach
  const int spread = static_cast<int>(counts.size()) + 2 * read_noise_reach;
  for (int i = 0; i < spread; ++i) {
    // Code offset + i collects counts[i - j] * noise[j].
    const int j_first = std::max(0, i - static_cast<int>(counts.size()) + 1);
    const int j_last = std::min(2 * read_noise_reach, i);
    double sum = 0;
    for (int j = j_first; j <= j_last; ++j)
      sum += counts[static_cast<size_t>(i - j)] * noise[static_cast<size_t>(j)];
    code_weights_[static_cast<size_t>(std::clamp(offset + i, 0, adc_max_code))] += sum;
  }
  if (!faulty()) return;
  auto& w = code_weights_;
  if (faults_.voltage == voltage_fault::high) {
    w.assign(w.size(), 0.0);
    w[adc_max_code] = 1;
  }
  if (faults_.stuck) {
    w.assign(w.size(), 0.0);
    w[*faults_.stuck] = 1;
  }
  if (faults_.bias_permille > 0) {
    const double forced = faults_.bias_permille / 1000.0;
    for (size_t c = 0; c < w.size(); c += 2) {
      w[c + 1] += forced * w[c];
      w[c] -= forced * w[c];
    }
  }
  if (faults_.dead_bits > 0) {
    const size_t mask = ~((size_t{1} << faults_.dead_bits) - 1);
    for (size_t c = 0; c < w.size(); ++c) {
      if ((c & mask) != c) {
        w[c & mask] += w[c];
        w[c] = 0;
      }
    }
  }
}

bool noise_source::low_bits_uniform_at(double mu) {
  if (!clear_of_the_ends(mu)) return false;
  if (mu >= uniform_from_) return true;
  if (mu <= not_uniform_to_) return false;
  const bool uniform = low_bits_uniform(mu, setup_.n);
  if (uniform) {
    uniform_from_ = mu;
  } else {
    not_uniform_to_ = mu;
  }
  return uniform;
}

void noise_source::build_base(base_distribution& base, double mu, bool codes_needed) {
  build_code_distribution(mu);
  const unsigned n = setup_.n;
  const size_t symbols = size_t{1} << n;
  base.mu = mu;
  base.codes = codes_needed;
  base.top = 0;
  base.symbol_weights.assign(symbols, 0.0);
  double sum = 0, squares = 0;
  for (size_t c = 0; c < code_weights_.size(); ++c) {
    const double code = static_cast<double>(c);
    sum += code * code_weights_[c];
    squares += code * code * code_weights_[c];
    base.symbol_weights[c & (symbols - 1)] += code_weights_[c];
    if (code_weights_[c] > 0) base.top = static_cast<int>(c);
  }
  base.mean = sum;
  base.variance = std::max(0.0, squares - sum * sum);
  if (!codes_needed) return;
  const size_t high_codes = size_t{adc_max_code + 1} >> n;
  base.code_tables.resize(symbols, 12 - n);
  std::array<double, adc_max_code + 1> weights;
  for (size_t s = 0; s < symbols; ++s) {
    for (size_t h = 0; h < high_codes; ++h) weights[h] = code_weights_[(h << n) | s];
    base.code_tables.build(s, weights.data());
  }
}

const noise_source::base_distribution& noise_source::whole_electrons_base(double whole, bool codes_needed) {
  ++base_uses_;
  base_distribution* oldest = &bases_[0];
  for (base_distribution& base : bases_) {
    if (base.mu == whole && (base.codes || !codes_needed)) {
      base.last_use = base_uses_;
      return base;
    }
    if (base.last_use < oldest->last_use) oldest = &base;
  }
  build_base(*oldest, whole, codes_needed);
  oldest->last_use = base_uses_;
  return *oldest;
}

void noise_source::set_residual(double rest) {
  residual_.assign(1, std::exp(-rest));
  double p = residual_[0];
  for (size_t k = 1; k < max_shifts && rest > 0; ++k) {
    p *= rest / static_cast<double>(k);
    if (p < 1e-20) break;
    residual_.push_back(p);
  }
}

void noise_source::begin_interval(bool codes_needed) {
  const double mu = electrons();
  const unsigned n = setup_.n;
  fast_ = !code_fault() && low_bits_uniform_at(mu);
  if (fast_) {
    mean_ = pedestal_code + mu;
    variance_ = mu + read_noise_sigma * read_noise_sigma;
  }
  if (!fast_ || codes_needed) {
    // A shifted code stays a shifted code unless the converter's top clips it; faults act on the
    // code itself, so with them the distribution is worked out at mu directly.
    const double whole = std::floor(std::max(mu, 0.0));
    const base_distribution* base = nullptr;
    if (!code_fault()) {
      base = &whole_electrons_base(whole, codes_needed);
      if (base->top + static_cast<int>(max_shifts) > adc_max_code) base = nullptr;
    }
    if (base != nullptr) {
      set_residual(std::max(mu, 0.0) - whole);
    } else {
      build_base(direct_, mu, codes_needed);
      base = &direct_;
      set_residual(0);
    }
    base_ = base;
    const size_t symbols = size_t{1} << n, shifts = residual_.size();
    const double rest = std::max(mu, 0.0) - base->mu;
    // P(symbol s) sums P(shift k) P0(symbol s - k) over the shifts, one shift at a time.
    std::array<double, 256> weights{};
    const double* unshifted = base->symbol_weights.data();
    for (size_t k = 0; k < shifts; ++k) {
      const double p = residual_[k];
      const size_t wrap = k & (symbols - 1);
      for (size_t s = 0; s < wrap; ++s) weights[s] += p * unshifted[s + symbols - wrap];
      for (size_t s = wrap; s < symbols; ++s) weights[s] += p * unshifted[s - wrap];
    }
    if (!fast_) {
      symbol_table_.resize(1, n);
      symbol_table_.build(0, weights.data());
      mean_ = base->mean + rest;
      variance_ = base->variance + rest;
    }
    if (codes_needed) {
      // The shift given the symbol: a 32-bit word above a symbol's k-th threshold draws a shift
      // above k. Those from the last shift on are the largest word, which nothing is above.
      // (Eight more, so that vector loads of the rows of fewer than 8 symbols stay inside.)
      shift_thresholds_.assign(symbols * std::max(shifts, min_shift_rows) + 8, UINT32_MAX);
      for (size_t s = 0; s < symbols; ++s) {
        if (weights[s] <= 0) continue;
        double below = 0;
        for (size_t k = 0; k + 1 < shifts; ++k) {
          below += residual_[k] * unshifted[(s - k) & (symbols - 1)];
          const double words_below = below / weights[s] * 4294967296.0;
          shift_thresholds_[k * symbols + s] =
              static_cast<uint32_t>(std::clamp(words_below - 1, 0.0, static_cast<double>(UINT32_MAX)));
        }
      }
    }
  }
  interval_ready_ = true;
  codes_ready_ = codes_needed;
}

bool noise_source::draw_fast(uint8_t* symbols, size_t count, uint8_t* packed) {
  const unsigned n = setup_.n;
  if (8 % n != 0 || !symbol_stream_.at_byte() || count * n % 8 != 0) {
    for (size_t i = 0; i < count; ++i) symbols[i] = static_cast<uint8_t>(symbol_stream_.take_bits(n));
    return false;
  }
  const size_t bytes = count * n / 8;
  if (n == 8) {
    symbol_stream_.take_bytes(symbols, bytes);
    if (packed != nullptr) std::memcpy(packed, symbols, bytes);
    return true;
  }
  if (packed == nullptr) {
    packed_.resize(bytes);
    packed = packed_.data();
  }
  symbol_stream_.take_bytes(packed, bytes);
  if (n == 4) {
    unpack_nibbles(packed, bytes, symbols);
    return true;
  }
  const unsigned per_byte = 8 / n;
  const uint8_t mask = static_cast<uint8_t>((1u << n) - 1);
  for (size_t b = 0; b < bytes; ++b) {
    for (unsigned k = 0; k < per_byte; ++k) {
      symbols[b * per_byte + k] = static_cast<uint8_t>((packed[b] >> (8 - n * (k + 1))) & mask);
    }
  }
  return true;
}

void noise_source::draw_codes(const uint8_t* symbols, uint16_t* codes, size_t count) {
  words_.resize(std::max(words_.size(), 8 * count));
  code_stream_.take_bytes(words_.data(), 8 * count);
  const code_draws draws{setup_.n, shift_thresholds_.data(), base_->code_tables.entries(),
                         base_->code_tables.bits()};
  draw_codes_given_symbols(draws, words_.data(), symbols, count, codes);
}

bool noise_source::generate(uint8_t* symbols, uint16_t* codes, size_t count, uint8_t* packed) {
  const unsigned n = setup_.n;
  bool all_packed = packed != nullptr;
  const bool any_fault = faults_.stuck || faults_.dead_bits > 0 || faults_.bias_permille > 0 ||
                         faults_.voltage != voltage_fault::none || faults_.led_drift_ppm != 0;
  while (count > 0) {
    if (!interval_ready_ || (codes != nullptr && !codes_ready_)) begin_interval(codes != nullptr);
    size_t part = std::min<size_t>(count, calibration_interval - in_interval_);
    const bool fault_ahead = any_fault && index_ < faults_.fault_at;
    if (fault_ahead) part = static_cast<size_t>(std::min<uint64_t>(part, faults_.fault_at - index_));
    if (fast_) {
      all_packed = draw_fast(symbols, part, all_packed ? packed : nullptr) && all_packed;
      if (all_packed) packed += part * n / 8;
    } else {
      all_packed = false;
      // One 32-bit word per symbol.
      words_.resize(std::max(words_.size(), 4 * part));
      symbol_stream_.take_bytes(words_.data(), 4 * part);
      symbol_table_.draw_bytes(words_.data(), part, symbols);
    }
    if (codes != nullptr) {
      draw_codes(symbols, codes, part);
      codes += part;
    }
    symbols += part;
    count -= part;
    index_ += part;
    in_interval_ += static_cast<uint32_t>(part);
    if (in_interval_ == calibration_interval) {
      calibration_.end_interval(mean_, variance_, draw_stream_);
      in_interval_ = 0;
      interval_ready_ = false;
    }
    if (fault_ahead && index_ == faults_.fault_at) interval_ready_ = false;  // the faults start here
  }
  return all_packed;
}

}  // namespace zuv
