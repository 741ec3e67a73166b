// Faults of the noise source, which the emulated device's settings name: what a failing LED,
// converter or supply does to the samples.
#pragma once

#include <cstdint>
#include <optional>

namespace zuv {

enum class voltage_fault { none, low, high, undefined };

/// Faults of the noise source, acting on the samples after the `fault_at`-th.
struct noise_faults {
  std::optional<uint16_t> stuck;                ///< every code reads this
  uint32_t dead_bits = 0;                       ///< this many least significant code bits read 0
  uint32_t bias_permille = 0;                   ///< the code's lowest bit is forced to 1 this often
  voltage_fault voltage = voltage_fault::none;  ///< low: the LED is off; high: the converter saturates
  int32_t led_drift_ppm = 0;                    ///< change of the LED's efficiency per 2^20 samples
  uint64_t fault_at = 0;
};

}  // namespace zuv
