// The LED control loop: at the end of each calibration interval the device measures the mean code
// of the interval and, with auto-calibration on, steers the LED level toward the target.
#pragma once

#include <cstdint>

namespace zuv {

class key_stream;

/// Samples per calibration interval.
constexpr uint32_t calibration_interval = 4096;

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

 private:
  float level_ = 0;
  bool automatic_ = false;
  uint16_t target_ = 0;
  uint16_t mean_code_ = 0;
};

}  // namespace zuv
