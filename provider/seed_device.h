// The device behind the provider, opened for each draw and closed after it: a short continuous
// read that counts only when the device reports itself healthy after it (the health rules
// zuv-feed uses). One draw at a time in the process; a fork waits for a draw in progress, so a
// child never inherits an open link or a held lock, and opens the device for itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/zuv.h"
#include "provider/provider_settings.h"

namespace zuv::provider {

/// Why a draw failed: each is one of the provider's error reasons.
enum class failure { none, cannot_open, unhealthy, lost, not_credited };

struct draw_result {
  failure kind = failure::none;
  std::string detail;  ///< what happened, for the error's text
  explicit operator bool() const { return kind == failure::none; }
};

class seed_device {
 public:
  explicit seed_device(provider_settings settings);
  seed_device(const seed_device&) = delete;
  seed_device& operator=(const seed_device&) = delete;

  /// Entropy in bits per byte that the device's configuration may be credited with: as last seen,
  /// or read from the device (opened and closed again) the first time; 0 with the failure when it
  /// cannot be told.
  double entropy_per_byte(draw_result& result);

  /// Fills `out` with bytes carrying at least `bits` bits of entropy by the configuration read for
  /// this draw: between `min_size` and `max_size` bytes of them.
  draw_result draw_entropy(unsigned bits, size_t min_size, size_t max_size, std::vector<uint8_t>& out);

  /// Fills `out` with `size` bytes, each of full entropy (a configuration credited with less
  /// fails): the device as a generator of its own.
  draw_result draw_full_entropy(uint8_t* out, size_t size);

 private:
  // One draw: opens the device, reads how many bytes `size_for` asks for by the configuration
  // (nullopt: the failure it set), reads them healthy into `out`, closes it.
  template <typename SizeFor>
  draw_result draw(SizeFor size_for, std::vector<uint8_t>& out);
  draw_result open_device(zuv_context& context, zuv_config& config, zuv_statistics& statistics);

  const provider_settings settings_;
  std::optional<double> credit_;  // as the last configuration read said
};

}  // namespace zuv::provider
