// The time the emulated device lives in: what it reads as now and how it waits. The daemon's
// stop signal ends a wait early, so a device waiting for its generator never delays the daemon's
// end; tests drive the device with a clock of their own, so that what they check does not depend
// on how fast the machine is.
#pragma once

#include <chrono>

namespace zuv {

class device_clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~device_clock() = default;
  virtual time_point now() = 0;
  /// Waits until `until`; false when the wait was interrupted first.
  virtual bool sleep_until(time_point until) = 0;
};

/// The machine's steady clock. Its waits end early, returning false, once interrupt_waits() has
/// been called.
device_clock& real_clock();

/// Ends every wait of real_clock(), now and later. Safe to call from a signal handler.
void interrupt_waits();

}  // namespace zuv
