#include "noise/noise_source.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// True when the n low bits of the code are uniform within 2^-40 in total variation: a bound from
// the characteristic functions of the Poisson count and the read noise, no clipping in reach.
bool low_bits_uniform(double mu, unsigned n) {
  const double sigma = std::sqrt(mu + read_noise_sigma * read_noise_sigma);
  const double mean = pedestal_code + mu;
  if (mean - 12 * sigma < 0 || mean + 12 * sigma > adc_max_code) return false;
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
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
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

}  // namespace

void noise_source::alias_table::build(const double* weights, unsigned bits) {
  // Columns of at most 4096 codes; the work lists live on the stack, as this runs for every
  // symbol at every calibration interval in raw-sample mode.
  column_bits = bits;
  const size_t columns = size_t{1} << bits;
  const double full = std::ldexp(1.0, static_cast<int>(32 - bits));
  threshold.assign(columns, static_cast<uint32_t>(full));
  alias.resize(columns);
  double total = 0;
  for (size_t i = 0; i < columns; ++i) total += weights[i];
  std::array<double, adc_max_code + 1> scaled;
  std::array<uint16_t, adc_max_code + 1> small, large;
  size_t smalls = 0, larges = 0;
  const double scale = total > 0 ? static_cast<double>(columns) / total : 0;
  for (size_t i = 0; i < columns; ++i) {
    scaled[i] = total > 0 ? weights[i] * scale : 1.0;
    alias[i] = static_cast<uint16_t>(i);
    if (scaled[i] < 1.0) {
      small[smalls++] = static_cast<uint16_t>(i);
    } else {
      large[larges++] = static_cast<uint16_t>(i);
    }
  }
  while (smalls > 0 && larges > 0) {
    const uint16_t s = small[--smalls], l = large[larges - 1];
    threshold[s] = static_cast<uint32_t>(std::min(full - 1, scaled[s] * full + 0.5));
    alias[s] = l;
    scaled[l] -= 1.0 - scaled[s];
    if (scaled[l] < 1.0) {
      --larges;
      small[smalls++] = l;
    }
  }
  // What is left (rounding) keeps its own column.
}

uint32_t noise_source::alias_table::draw(uint32_t bits) const {
  const uint32_t column = bits >> (32 - column_bits);
  const uint32_t fraction = bits & ((uint32_t{1} << (32 - column_bits)) - 1);
  return fraction < threshold[column] ? column : alias[column];
}

noise_source::noise_source(uint64_t seed, const noise_faults& faults)
    : faults_(faults), symbol_stream_(seed, 0), code_stream_(seed, 1), draw_stream_(seed, 2) {
  restart(source_setup{});
}

void noise_source::restart(const source_setup& setup) {
  setup_ = setup;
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

void noise_source::begin_interval(bool codes_needed) {
  const double mu = electrons();
  const unsigned n = setup_.n;
  fast_ = !code_fault() && low_bits_uniform(mu, n);
  if (fast_) {
    mean_ = pedestal_code + mu;
    variance_ = mu + read_noise_sigma * read_noise_sigma;
  }
  if (!fast_ || codes_needed) build_code_distribution(mu);
  if (!fast_) {
    double sum = 0, squares = 0;
    std::vector<double> symbol_weights(size_t{1} << n, 0.0);
    for (size_t c = 0; c < code_weights_.size(); ++c) {
      const double code = static_cast<double>(c);
      sum += code * code_weights_[c];
      squares += code * code * code_weights_[c];
      symbol_weights[c & ((size_t{1} << n) - 1)] += code_weights_[c];
    }
    mean_ = sum;
    variance_ = std::max(0.0, squares - sum * sum);
    symbol_table_.build(symbol_weights.data(), n);
  }
  if (codes_needed) {
    const size_t symbols = size_t{1} << n, high_codes = size_t{adc_max_code + 1} >> n;
    code_tables_.resize(symbols);
    std::vector<double> weights(high_codes);
    for (size_t s = 0; s < symbols; ++s) {
      for (size_t h = 0; h < high_codes; ++h) weights[h] = code_weights_[(h << n) | s];
      code_tables_[s].build(weights.data(), 12 - n);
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
      for (size_t i = 0; i < part; ++i) {
        symbols[i] = static_cast<uint8_t>(symbol_table_.draw(symbol_stream_.take_u32()));
      }
    }
    if (codes != nullptr) {
      for (size_t i = 0; i < part; ++i) {
        const uint32_t high = code_tables_[symbols[i]].draw(code_stream_.take_u32());
        codes[i] = static_cast<uint16_t>(high << n | symbols[i]);
      }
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
