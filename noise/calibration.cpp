#include "noise/calibration.h"

#include <algorithm>
#include <cmath>

#include "crypto/key_stream.h"

namespace zuv {

namespace {
// How many codes a level unit moves the mean: the loop works it out from what it measures, the
// mean above the converter's dark code (the pedestal, known from the factory) per unit of level,
// so that a full step leaves little of the error (the settling takes two or three intervals) and
// stays stable however bright or dim the LED has become. Near level 0 it takes the nominal figure.
constexpr double dark_code = 64.0;
constexpr double nominal_codes_per_level = 40.0;
constexpr double min_codes_per_level = 10.0, max_codes_per_level = 160.0;
// Settled: a measurement within three of its standard deviations of the target (at least a code).
// Once settled the loop sums the errors it measures and moves the level, by their mean, only when
// the sum leaves five standard deviations of its own noise (at least a code per interval summed):
// a drifting LED or a changed source moves it, the measurement's noise practically never, so a
// settled level stays still and its jitter does not show in the samples.
constexpr double settle_deviations = 3, settle_floor = 1;
constexpr double hold_deviations = 5, hold_floor = 1;

uint16_t to_code(double mean) { return static_cast<uint16_t>(std::clamp(std::lround(mean), 0L, 65535L)); }
}  // namespace

calibration::calibration(float initial_level, bool automatic, uint16_t target)
    : level_(initial_level), automatic_(automatic), settled_(!automatic), target_(target) {}

void calibration::expect(double mean) { mean_code_ = to_code(mean); }

void calibration::end_interval(double mean, double variance, key_stream& draws) {
  const double deviation = std::sqrt(variance / calibration_interval);
  const double measured = mean + deviation * draws.take_normal();
  mean_code_ = to_code(measured);
  if (!automatic_) return;
  ++intervals_;
  const double error = target_ - measured;
  if (settled_) {
    error_sum_ += error;
    ++summed_;
    const double spread = std::max(hold_floor, hold_deviations * deviation) * std::sqrt(double(summed_));
    if (std::abs(error_sum_) <= spread) return;
    move(error_sum_ / summed_, measured);
    error_sum_ = 0;
    summed_ = 0;
    return;
  }
  const bool pinned = !move(error, measured);
  settled_ = pinned || std::abs(error) <= std::max(settle_floor, settle_deviations * deviation) ||
             intervals_ >= settle_limit_intervals;
}

bool calibration::move(double codes, double measured) {
  const double per_level = level_ >= 1 ? std::clamp((measured - dark_code) / level_, min_codes_per_level,
                                                    max_codes_per_level)
                                       : nominal_codes_per_level;
  const double moved = level_ + codes / per_level;
  level_ = static_cast<float>(std::clamp(moved, 0.0, 100.0));
  return moved > 0 && moved < 100;
}

}  // namespace zuv
