#include "noise/calibration.h"

#include <algorithm>
#include <cmath>

#include "crypto/key_stream.h"

namespace zuv {

namespace {
// The loop's idea of how many codes one level unit moves the mean (the unit's true figure is a
// little lower); with the gain of one half it settles in about ten intervals.
constexpr double nominal_codes_per_level = 40.0;
constexpr double loop_gain = 0.5;

uint16_t to_code(double mean) { return static_cast<uint16_t>(std::clamp(std::lround(mean), 0L, 65535L)); }
}  // namespace

calibration::calibration(float initial_level, bool automatic, uint16_t target)
    : level_(initial_level), automatic_(automatic), target_(target) {}

void calibration::expect(double mean) { mean_code_ = to_code(mean); }

void calibration::end_interval(double mean, double variance, key_stream& draws) {
  const double measured = mean + std::sqrt(variance / calibration_interval) * draws.take_normal();
  mean_code_ = to_code(measured);
  if (!automatic_) return;
  const double moved = level_ + loop_gain * (target_ - measured) / nominal_codes_per_level;
  level_ = static_cast<float>(std::clamp(moved, 0.0, 100.0));
}

}  // namespace zuv
