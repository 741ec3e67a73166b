// What zuv-feed has done, for the log's statistics line and for Prometheus' text format. The
// feeding loop writes, the metrics endpoint reads: every access takes the lock.
#pragma once

#include <cstdint>
#include <map>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "device/zuv.h"
#include "health/health_rules.h"
#include "health/host_tests.h"
#include "share/share_server.h"

namespace zuv::feed {

struct feed_counts {
  uint64_t bytes_supplied = 0;
  uint64_t bytes_withheld = 0;
  double entropy_credited_bits = 0;
  uint64_t windows_supplied = 0;
  uint64_t windows_withheld = 0;
  bool device_up = false;
  bool device_busy = false;  ///< the last opening found the device held by another host
  uint64_t reconnects = 0;
  std::map<int32_t, uint64_t> errors;      ///< failed device calls by result
  health::failure_counts health_failures;  ///< counted over the windows read
  health::host_failures host_failures;     ///< the host's own tests' failures on the bytes read
  std::optional<zuv_statistics> device;    ///< the device's own statistics, as last read
  double last_supply_unix_seconds = 0;
  uint64_t bytes_to_kernel = 0;  ///< with several sinks or a share: bytes the kernel's pool took
  uint64_t bytes_to_output = 0;  ///< with several sinks or a share: bytes --output wrote

  /// The reserve and the share, when there are; read when the counts are taken.
  struct reserve_counts {
    uint64_t held = 0;
    uint64_t capacity = 0;
    uint64_t dropped_age = 0;
    uint64_t dropped_taint = 0;
  };
  std::optional<reserve_counts> reserve;
  std::optional<share::share_counts> share;
};

class feed_metrics {
 public:
  /// Runs `change` on the counts under the lock.
  template <typename F>
  void update(F change) {
    const std::lock_guard<std::mutex> lock(mutex_);
    change(counts_);
  }
  feed_counts snapshot() const {
    feed_counts counts;
    std::function<void(feed_counts&)> live;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      counts = counts_;
      live = live_;
    }
    if (live) live(counts);
    return counts;
  }
  /// Adds what others keep (the reserve's and the share's counts) to every snapshot.
  void set_live_counts(std::function<void(feed_counts&)> live) {
    const std::lock_guard<std::mutex> lock(mutex_);
    live_ = std::move(live);
  }

 private:
  mutable std::mutex mutex_;
  feed_counts counts_;
  std::function<void(feed_counts&)> live_;
};

/// The counts in Prometheus' text exposition format (version 0.0.4).
std::string prometheus_text(const feed_counts& counts);

/// The counts as one log line.
std::string statistics_line(const feed_counts& counts);

}  // namespace zuv::feed
