// Where the provider's bytes come from: the device opened for each draw, zuv-feed's share, or
// either of them mixed with the operating system's bytes. Each says what its bytes may be credited
// with, and how many of them a request takes follows from that the same way for all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "provider/draw_result.h"

namespace zuv::provider {

class seed_source {
 public:
  virtual ~seed_source() = default;

  /// Entropy in bits per byte that the source's bytes may be credited with; 0 with the failure
  /// when it cannot be told or they may not be credited.
  virtual double entropy_per_byte(draw_result& result) = 0;

  /// Fills `out` with bytes carrying at least `bits` bits of entropy by the credit read for this
  /// draw: between `min_size` and `max_size` bytes of them.
  virtual draw_result draw_entropy(unsigned bits, size_t min_size, size_t max_size,
                                   std::vector<uint8_t>& out) = 0;

  /// Fills `out` with `size` bytes, each of full entropy (a source credited with less fails): the
  /// source as a generator of its own.
  virtual draw_result draw_full_entropy(uint8_t* out, size_t size) = 0;
};

/// How many bytes of `per_byte` bits each carry `bits` bits, at least `min_size`; nullopt, with
/// the failure in `result`, when that is more than `max_size`.
std::optional<size_t> seed_size(unsigned bits, size_t min_size, size_t max_size, double per_byte,
                                draw_result& result);

/// Whether bytes of `per_byte` bits each may be handed out as a generator's own bytes; false, with
/// the failure in `result`, when they are not of full entropy.
bool full_entropy(double per_byte, draw_result& result);

}  // namespace zuv::provider
