// The sinks that take their bytes from the reserve when several are fed at once, or beside the
// share: the kernel's pool and the output, each on a thread of its own, so that a slow reader of
// the output holds up neither the reading loop nor the other readers.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "feed/feed_settings.h"
#include "feed/metrics.h"
#include "feed/platform.h"
#include "share/reserve.h"

namespace zuv::feed {

class reserve_sinks {
 public:
  /// Starts a thread for each sink that is set.
  reserve_sinks(const feed_settings& settings, feed_metrics& metrics, share::reserve& from, output_channel* output,
                entropy_pool* pool);
  /// Waits for the threads: close the reserve first.
  ~reserve_sinks();
  reserve_sinks(const reserve_sinks&) = delete;
  reserve_sinks& operator=(const reserve_sinks&) = delete;

  /// True once a sink failed in a way that ends the run (the kernel refused bytes, writing failed).
  bool failed() const { return failed_; }

 private:
  void feed_kernel();
  void write_output();
  // Takes exactly `size` bytes, waiting as long as it takes; false once the reserve closed.
  bool take_all(share::reserve::reader who, uint8_t* out, size_t size);

  const feed_settings& settings_;
  feed_metrics& metrics_;
  share::reserve& reserve_;
  output_channel* output_;
  entropy_pool* pool_;
  std::atomic<bool> failed_{false};
  std::thread kernel_;
  std::thread output_thread_;
};

}  // namespace zuv::feed
