// The health tests on the noise source's symbols: the repetition count, the adaptive proportion
// and a bit count over each block, with cutoffs computed from the entropy claimed per symbol and
// the false-positive rate alpha = 2^-alpha_exponent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zuv {

/// Min-entropy claimed per symbol of `n` bits: n up to 6, 6.5 for 7 and 8.
double claimed_entropy(unsigned n);
/// Repetition count cutoff: a run of this many equal symbols fails.
uint32_t repetition_cutoff(unsigned n, unsigned alpha_exponent);
/// Adaptive proportion window: 1024 symbols for n = 1, else 512.
uint32_t proportion_window(unsigned n);
/// Adaptive proportion cutoff: the window fails when its first symbol occurs this many times.
uint32_t proportion_cutoff(unsigned n, unsigned alpha_exponent);

/// Bit count bounds for a block of `bits` bits: it fails when its ones are at most `low` or at
/// least `high`; none when no count is that unlikely (tiny blocks).
struct bit_count_bounds {
  uint32_t low;
  uint32_t high;
};
std::optional<bit_count_bounds> bit_count_cutoffs(uint32_t bits, unsigned alpha_exponent);

/// Which tests run; a test that is off neither counts nor fails blocks.
struct test_switches {
  bool repetition = true;
  bool proportion = true;
  bool bit_count = true;
};

/// Failures counted since power-up.
struct failure_counters {
  uint64_t repetition = 0;
  uint64_t proportion = 0;
  uint64_t bit_count = 0;
};

/// Each test's verdict on one block.
struct block_verdict {
  bool repetition = false;
  bool proportion = false;
  bool bit_count = false;
  bool failed() const { return repetition || proportion || bit_count; }
};

class health_tests {
 public:
  health_tests(unsigned n, unsigned alpha_exponent, uint32_t block_bits, test_switches on,
               failure_counters& counters);

  /// Tests the next `count` symbols, all of the current block. Exact: runs and windows that could
  /// fail are looked at one symbol at a time, the rest in bulk.
  void test(const uint8_t* symbols, size_t count);
  /// The same, one symbol at a time throughout (the reference the bulk path must equal).
  void test_one_by_one(const uint8_t* symbols, size_t count);
  /// Ends the current block, whose bits held `ones` ones: its verdict.
  block_verdict end_block(uint64_t ones);

 private:
  void repetition_one(uint8_t symbol);
  void proportion_one(uint8_t symbol);
  void repetition_bulk(const uint8_t* symbols, size_t count);
  void proportion_bulk(const uint8_t* symbols, size_t count);

  test_switches on_;
  failure_counters* counters_;
  uint32_t repetition_cutoff_;
  uint32_t window_;
  uint32_t proportion_cutoff_;
  std::optional<bit_count_bounds> bounds_;

  uint8_t last_ = 0;  // repetition count: the current run's symbol and length
  uint64_t run_ = 0;
  uint8_t first_ = 0;     // adaptive proportion: the window's first symbol, its count so far and
  uint32_t matches_ = 0;  // how many symbols of the window have been seen
  uint32_t seen_ = 0;
  block_verdict block_;  // failures within the current block
};

}  // namespace zuv
