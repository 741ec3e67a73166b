// The device behind the provider, opened for each draw and closed after it: a short continuous
// read that counts only when the host's verdict on it is healthy (the rules zuv-feed uses: the
// device's status after the read, the host's own tests on the bytes, the device's failures over its
// recent output). A draw too small for the failure counters to speak reads more of the device's
// output first, once in a while, and keeps what it saw for the draws after it. One draw at a time
// in the process (draw_lock.h); fork() never waits for it: the library does not let a child inherit
// an open link, and the child starts with a fresh lock and no history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/zuv.h"
#include "health/device_watch.h"
#include "provider/draw_result.h"
#include "provider/provider_settings.h"
#include "provider/seed_source.h"

namespace zuv::provider {

class seed_device final : public seed_source {
 public:
  explicit seed_device(provider_settings settings);
  seed_device(const seed_device&) = delete;
  seed_device& operator=(const seed_device&) = delete;

  /// As the device's configuration was last seen, or read from the device (opened and closed
  /// again) the first time; 0 with the failure when it cannot be told or the device may not seed.
  double entropy_per_byte(draw_result& result) override;

  /// By the configuration read for this draw.
  draw_result draw_entropy(unsigned bits, size_t min_size, size_t max_size,
                           std::vector<uint8_t>& out) override;

  draw_result draw_full_entropy(uint8_t* out, size_t size) override;

 private:
  // One draw: opens the device, reads how many bytes `size_for` asks for by the configuration
  // (nullopt: the failure it set), reads them healthy into `out`, closes it. The draw lock is held.
  template <typename SizeFor>
  draw_result draw(SizeFor size_for, std::vector<uint8_t>& out);
  draw_result open_device(zuv_context& context, zuv_config& config, zuv_statistics& statistics);
  // Reads `size` bytes in continuous mode and `evidence` more after them into `out`, and judges
  // them; the device is streaming until `streaming` says otherwise.
  draw_result read_judged(zuv_context& context, const zuv_statistics& before, size_t size, size_t evidence,
                          std::vector<uint8_t>& out, bool& streaming);

  const provider_settings settings_;
  std::optional<double> credit_;  // as the last configuration read said
  health::device_watch watch_;
  unsigned generation_;  // the process's fork generation when the watch was last used
};

}  // namespace zuv::provider
