// The device behind the provider: opened on first use, drawn from under one lock, each draw a
// short continuous read that counts only when the device reports itself healthy after it (the
// health rules zuv-feed uses). A process forked from the one that opened it never uses the
// parent's link: it opens the device for itself, or fails.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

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
  /// Closes the device, unless this process did not open it.
  ~seed_device();
  seed_device(const seed_device&) = delete;
  seed_device& operator=(const seed_device&) = delete;

  /// Fills `out` with `size` bytes from the healthy device; on failure `out` is zeroed.
  draw_result draw(uint8_t* out, size_t size);
  /// Entropy in bits per byte that the device's configuration may be credited with (opening it);
  /// 0 with the failure when that cannot be told.
  double entropy_per_byte(draw_result& result);

 private:
  draw_result open_locked();
  draw_result failed_call(const char* what, int32_t result);
  void close_locked();

  std::mutex mutex_;
  const provider_settings settings_;
  zuv_context context_{};
  bool open_ = false;
  pid_t owner_ = 0;  // the process that opened it
  zuv_config config_{};
  zuv_statistics before_{};
  double credit_ = 0;
};

}  // namespace zuv::provider
