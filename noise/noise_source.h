// The emulated noise source: photon arrivals from the LED (Poisson, mean set by the LED level)
// counted by a 12-bit converter with a pedestal and read noise. Each sample's code is
//   code = clamp(round(pedestal + electrons + read_noise), 0, 4095)
// and its symbol is the code's n least significant bits. Faults act on the code. Randomness comes
// from counter-mode streams keyed from the seed: the same seed gives the same samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/key_stream.h"
#include "noise/alias_table.h"
#include "noise/calibration.h"
#include "noise/faults.h"

namespace zuv {

/// The unit's physics.
constexpr int adc_max_code = 4095;
constexpr double pedestal_code = 64.0;
constexpr double electrons_per_level = 38.0;
constexpr double read_noise_sigma = 2.0;

/// How the source runs after a power-up, reset or configuration write.
struct source_setup {
  unsigned n = 4;
  float initial_level = 50;
  bool auto_calibration = true;
  uint16_t target = 2048;
};

class noise_source {
 public:
  noise_source(uint64_t seed, const noise_faults& faults);

  /// Starts over from the initial level with a fresh calibration interval; the sample count and
  /// the streams go on.
  void restart(const source_setup& setup);
  /// The next `count` samples: their symbols and, when `codes` is not null, their codes. When
  /// `packed` is not null and every symbol came straight from the stream in whole bytes, the
  /// symbols' bits are also written there, most significant first, and the result is true.
  bool generate(uint8_t* symbols, uint16_t* codes, size_t count, uint8_t* packed = nullptr);

  float level() const { return calibration_.level(); }
  uint16_t mean_code() const { return calibration_.mean_code(); }
  /// True once the LED control loop has settled (at once without it).
  bool settled() const { return calibration_.settled(); }
  uint64_t samples() const { return index_; }
  /// The voltage fault in force (none before the faults start).
  voltage_fault voltage() const { return faulty() ? faults_.voltage : voltage_fault::none; }
  /// True while symbols are taken straight from the stream (full-entropy low bits, no fault).
  bool fast_path() const { return fast_; }

 private:
  // The code distribution for a base mean count of electrons: its symbols' probabilities, the
  // code's high bits given its symbol (alias tables, when codes are drawn) and its moments.
  struct base_distribution {
    double mu = -1;  // none yet
    bool codes = false;
    uint64_t last_use = 0;
    std::vector<double> symbol_weights;
    alias_tables code_tables;
    double mean = 0;
    double variance = 0;
    int top = 0;  // the highest code of nonzero probability
  };

  bool faulty() const { return index_ >= faults_.fault_at; }
  bool code_fault() const;
  double electrons() const;
  bool low_bits_uniform_at(double mu);
  void begin_interval(bool codes_needed);
  void build_code_distribution(double mu);
  void build_base(base_distribution& base, double mu, bool codes_needed);
  const base_distribution& whole_electrons_base(double whole, bool codes_needed);
  void set_residual(double rest);
  bool draw_fast(uint8_t* symbols, size_t count, uint8_t* packed);
  void draw_codes(const uint8_t* symbols, uint16_t* codes, size_t count);

  noise_faults faults_;
  key_stream symbol_stream_;
  key_stream code_stream_;
  key_stream draw_stream_;
  source_setup setup_;
  calibration calibration_;
  uint64_t index_ = 0;           // samples generated since power-up
  uint32_t in_interval_ = 0;     // samples of the current calibration interval
  bool interval_ready_ = false;  // the distribution below belongs to the current state
  bool codes_ready_ = false;     // ... and so do the code tables
  bool fast_ = false;
  double mean_ = 0;
  double variance_ = 0;
  // The fast path's test falls with the mean count: counts known to pass it and to fail it.
  double uniform_from_ = 0;
  double not_uniform_to_ = 0;
  std::vector<double> code_weights_;  // probability of each code
  std::vector<double> electron_weights_;
  // Poisson counts add: a count of mean mu is one of mean floor(mu) plus one of mean rest < 1.
  // The tables for whole means are kept (the level moves little once settled); each sample's
  // code is a draw from them shifted up by a draw of the rest.
  std::array<base_distribution, 4> bases_;
  base_distribution direct_;  // at mu itself, when faults or clipping break the sum
  const base_distribution* base_ = nullptr;
  uint64_t base_uses_ = 0;
  std::vector<double> residual_;            // probability of each shift, 0 up
  std::vector<uint32_t> shift_thresholds_;  // where each shift's share ends, for each symbol
  alias_tables symbol_table_;
  std::vector<uint8_t> words_;  // keystream bytes for the draws of a stretch of samples
  std::vector<uint8_t> packed_;
};

}  // namespace zuv
