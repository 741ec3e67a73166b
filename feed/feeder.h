// zuv-feed's loop: owns one device for as long as it runs, reads its bytes window by window,
// checks the device's health after each window and supplies only the windows it was healthy for;
// reopens a lost device with growing pauses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "device/zuv.h"
#include "feed/feed_settings.h"
#include "feed/metrics.h"
#include "feed/platform.h"
#include "health/device_watch.h"
#include "share/reserve.h"

namespace zuv::feed {

/// Most bytes read before the device's health is checked, and the longest a window may take.
constexpr uint32_t window_bytes = 3u << 20;
constexpr std::chrono::milliseconds window_time{2000};
/// Pauses before opening a lost device again: from the first, doubled up to the last.
constexpr std::chrono::milliseconds first_backoff{500};
constexpr std::chrono::milliseconds last_backoff{30000};
/// The longest wait for a device's start-up test to end before it counts as failing.
constexpr std::chrono::milliseconds startup_limit{60000};
/// Bits of entropy the kernel's pool takes in one feed, and the most bytes one feed reads for them.
constexpr uint32_t kernel_feed_bits = 512;
constexpr uint32_t kernel_window_bytes = 4096;

class feeder {
 public:
  /// `output` is where --output writes, `pool` the kernel's pool for --kernel. With `reserve`, the
  /// healthy windows go into it and other threads take them to their sinks (the pool is then only
  /// consulted for what it may be credited with); without, one of the two is set and fed here.
  feeder(const feed_settings& settings, feed_metrics& metrics, output_channel* output, entropy_pool* pool,
         share::reserve* reserve = nullptr);
  ~feeder();
  feeder(const feeder&) = delete;
  feeder& operator=(const feeder&) = delete;

  /// Runs until the bytes asked for are supplied, the output's reader goes, a stop signal comes
  /// or a failure no reopening mends; returns the exit status. The device is closed at the end.
  int run();

  /// Called on SIGHUP in place of reopening the device (which it then leaves as it is); a pause
  /// before opening a lost device again is still cut short.
  void set_reload(std::function<void()> reload) { reload_ = std::move(reload); }
  /// With a reserve: asked between windows whether a sink failed in a way that ends the run.
  void set_sink_failure_check(std::function<bool()> failed) { sinks_failed_ = std::move(failed); }

 private:
  // How a step with the device ended: `busy` when another host holds it, `reopen` on SIGHUP.
  enum class outcome { ok, lost, busy, refused, reopen, finished, fatal };

  outcome open_device();
  /// Opens the device again without a log line when it was closed on purpose (between two feeds,
  /// for a pause); ok when it is open.
  outcome open_quietly();
  /// True for the emulated device in this process, which closing powers down.
  bool in_process_device() const;
  /// Stops continuous mode and closes the device; `until_next_feed` when it is closed on purpose
  /// (between two feeds of the kernel's pool, for a pause after a withheld window) and still counts
  /// as up, or was found held by another host, which leaves it as it counted.
  void close_device(bool until_next_feed = false);
  outcome prepare();
  // Reads up to `size` bytes into the buffer, at least `minimum` of them unless a stop comes;
  // beyond the minimum it ends once the window has taken window_time.
  outcome read_window(uint32_t size, uint32_t minimum, uint32_t& read);
  outcome check(uint32_t bytes, health::judgement& verdict);
  outcome supply(const uint8_t* data, uint32_t size);
  // Counts `size` bytes supplied, with `credited` bits of entropy.
  void supplied(uint32_t size, double credited);
  outcome withhold(uint32_t size, const health::judgement& verdict);
  // Streams one window of up to `size` bytes, checks the device and supplies or withholds it.
  // When the device's recent history holds too little to judge by, more is read and judged with
  // the window, and supplied to no one.
  outcome one_window(uint32_t size);
  outcome feed_output();
  outcome feed_kernel();
  // Keeps the reserve full, for as long as it runs.
  outcome feed_reserve();
  outcome recover_from_refusal();
  // Records a failed device call; returns `lost` or `refused` by its result.
  outcome failed(const char* what, int32_t result);
  void report_if_asked();

  const feed_settings& settings_;
  feed_metrics& metrics_;
  output_channel* output_;
  entropy_pool* pool_;
  share::reserve* reserve_;
  std::function<bool()> sinks_failed_;
  zuv_context context_{};
  bool open_ = false;
  bool continuous_ = false;
  zuv_config config_{};
  zuv_statistics before_{};
  health::device_watch watch_;
  double credit_per_byte_ = 0;
  uint64_t supplied_ = 0;
  uint32_t chunk_ = 16384;
  std::chrono::milliseconds unhealthy_pause_ = first_backoff;
  bool was_unhealthy_ = false;
  bool supplied_since_open_ = false;
  bool reopen_ = false;
  std::function<void()> reload_;
  bool opened_before_ = false;
  bool warned_generate_on_error_ = false;
  bool quiet_open_ = false;  // the device is opened again for the next feed: no log line
  std::vector<uint8_t> buffer_;
};

}  // namespace zuv::feed
