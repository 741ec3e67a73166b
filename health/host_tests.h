// The host's own health tests on the bytes it actually received from a device: a repetition count
// and an adaptive proportion test, with cutoffs for the entropy the host credits each symbol with.
// They catch a source that is stuck, broken or fake (a constant pattern, a repeating word) whatever
// the device says of itself; a fake that imitates good output they cannot catch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuv::health {

/// Each test's false alarms on a source that holds its credited entropy: at most one in 2^40
/// symbols for the repetition count, one in 2^40 windows for the adaptive proportion test. Every
/// failure withholds what it covers, so they must be rarer than the device's own (2^-20 a sample,
/// which the health rules tolerate by count): at 500 MB/s a false alarm comes about once in a month.
constexpr int host_alpha_exponent = 40;
/// Symbols in one window of the adaptive proportion test.
constexpr uint32_t host_proportion_window = 512;

/// How the tests see the bytes: symbols of `bytes` bytes (1 or 2, little-endian), each credited
/// with `bits` bits of min-entropy.
struct symbol_view {
  unsigned bytes = 1;
  double bits = 8;
};

/// A run of `repetition` equal symbols fails the repetition count; a window whose first symbol
/// occurs `proportion` times in it fails the adaptive proportion test.
struct host_cutoffs {
  uint32_t repetition;
  uint32_t proportion;
};
/// The cutoffs for symbols credited with `bits` bits (at least 1/64, at most 16), at a false-alarm
/// rate of 2^-alpha_exponent.
host_cutoffs host_cutoffs_for(double bits, int alpha_exponent = host_alpha_exponent);

/// Failures the host's tests found.
struct host_failures {
  uint64_t repetition = 0;
  uint64_t proportion = 0;
  uint64_t total() const { return repetition + proportion; }
};

/// How many ways of scanning a window this build and processor have (the portable one, and SSE2
/// and AVX2 where there are); run() takes the fastest.
unsigned host_scan_paths();
/// Makes run() scan with the way numbered `path` (0 the portable one), to compare them in tests.
void use_host_scan_path(unsigned path);

/// The two tests over one device's stream of bytes, piece by piece: a run or a window may span two
/// pieces.
class host_tests {
 public:
  /// The tests for symbols as `view` says, at a false-alarm rate of 2^-alpha_exponent each.
  explicit host_tests(symbol_view view = {}, int alpha_exponent = host_alpha_exponent);

  /// Tests the next `size` bytes of the stream; the failures among them.
  host_failures run(const uint8_t* data, size_t size);
  /// The same, one symbol at a time throughout (the reference that run() must equal).
  host_failures run_one_by_one(const uint8_t* data, size_t size);
  /// Forgets the stream so far: the next byte starts a symbol, a run and a window.
  void restart();

  const symbol_view& view() const { return view_; }
  /// Bytes of the adaptive proportion window in progress seen so far (0 at a window's start).
  uint64_t bytes_into_window() const { return uint64_t{seen_} * view_.bytes + partial_bytes_; }
  const host_cutoffs& cutoffs() const { return cutoffs_; }

 private:
  void symbol(uint32_t value, host_failures& found);
  // Bytes that start on a symbol boundary, one byte a symbol, many at a time.
  void bulk(const uint8_t* data, size_t size, host_failures& found);
  // The repetition count through one window whose bit k says that byte k equals the one before.
  void count_runs(const uint64_t* equal, host_failures& found);

  symbol_view view_;
  host_cutoffs cutoffs_;
  uint32_t partial_ = 0;  // bytes of a symbol that began in an earlier piece
  unsigned partial_bytes_ = 0;
  bool started_ = false;
  uint32_t last_ = 0;  // repetition count: the current run's symbol and length
  uint32_t run_ = 0;
  uint32_t first_ = 0;  // adaptive proportion: the window's first symbol, its count, the window's
  uint32_t count_ = 0;  // symbols seen and whether it failed already
  uint32_t seen_ = 0;
  bool window_failed_ = false;
};

}  // namespace zuv::health
