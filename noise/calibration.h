// The LED control loop: at the end of each calibration interval the device measures the mean code
// of the interval and, with auto-calibration on, steers the LED level toward the target. It settles
// at full gain, then holds the level still while the measurements stay within their own noise of
// the target, so that the noise of the measurement does not wander into the samples.
#pragma once

#include <cstdint>

namespace zuv {

class key_stream;

/// Samples per calibration interval.
constexpr uint32_t calibration_interval = 4096;
/// Intervals after which the loop counts as settled whatever it measures.
constexpr uint32_t settle_limit_intervals = 16;

class calibration {
 public:
  calibration() = default;
  calibration(float initial_level, bool automatic, uint16_t target);

  /// What mean_code() reports until the first interval ends: the mean the model expects.
  void expect(double mean);

  /// Ends an interval whose codes had this mean and variance: draws the measured mean of its
  /// samples from `draws`, reports it and moves the level.
  void end_interval(double mean, double variance, key_stream& draws);

  float level() const { return level_; }
  uint16_t mean_code() const { return mean_code_; }
  /// True once the loop has brought the mean onto its target, or can do no more (level pinned at
  /// 0 or 100, or no loop at all), or has tried for `settle_limit_intervals`.
  bool settled() const { return settled_; }

 private:
  // Moves the level to move the mean by this many codes, reckoned from the mean just measured:
  // false when the level hit 0 or 100.
  bool move(double codes, double measured);

  float level_ = 0;
  bool automatic_ = false;
  bool settled_ = true;
  uint16_t target_ = 0;
  uint16_t mean_code_ = 0;
  uint32_t intervals_ = 0;
  double error_sum_ = 0;  // settled: errors measured since the level last moved
  uint32_t summed_ = 0;
};

}  // namespace zuv
