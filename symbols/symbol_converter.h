// Turns the device's raw output into one symbol per byte, the form NIST's SP 800-90B entropy
// assessment tools read: raw noise (mode 1) holds n-bit symbols packed most significant bit
// first; raw samples (mode 2) hold 12-bit codes as 16-bit little-endian words, whose n low bits
// are the symbols. Input comes in pieces of any size, so files of any length stream through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zuv::symbols {

/// What the input holds, by the post-processing mode that made it.
enum class input_format { raw_noise = 1, raw_samples = 2 };

struct conversion_settings {
  unsigned n = 4;  ///< symbol width in bits, 1 to 8
  input_format format = input_format::raw_noise;
  uint64_t skip = 0;              ///< symbols left out at the start
  std::optional<uint64_t> limit;  ///< most symbols written
};

class symbol_converter {
 public:
  explicit symbol_converter(const conversion_settings& settings);

  /// Converts the next `size` input bytes, writing one byte per symbol to `out`, which has room
  /// for 8 * `size` bytes; the count written. Stops at the limit, and at a raw sample above 4095
  /// (error() says where).
  size_t convert(const uint8_t* in, size_t size, uint8_t* out);
  /// True once no further symbol will be written: the limit is reached or the input is wrong.
  bool done() const { return (settings_.limit && written_ >= *settings_.limit) || !error_.empty(); }
  /// At the end of the input: notes a raw sample cut short. Bits of raw noise too few for a symbol
  /// are left out without a word.
  void finish();
  /// Why the input is not what its format says, or empty.
  const std::string& error() const { return error_; }
  uint64_t written() const { return written_; }

 private:
  // Takes the next symbol: false while skipping, or at the limit.
  bool keep();

  conversion_settings settings_;
  uint64_t seen_ = 0;     // symbols met, skipped ones included
  uint64_t written_ = 0;  // symbols written
  uint32_t bits_ = 0;     // raw noise: bits not yet made into a symbol
  unsigned held_ = 0;
  std::optional<uint8_t> low_byte_;  // raw samples: the first byte of a word cut by the piece's end
  std::string error_;
};

}  // namespace zuv::symbols
