#include "emulated/device_clock.h"

#include <atomic>
#include <thread>

namespace zuv {

namespace {

// Lock-free, so that a signal handler may set it.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

class steady_device_clock final : public device_clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_until(time_point until) override {
    // In slices, so that an interruption is seen within one of them.
    constexpr auto slice = std::chrono::milliseconds(20);
    while (!interrupted.load(std::memory_order_relaxed)) {
      const time_point current = now();
      if (current >= until) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - current, slice));
    }
    return false;
  }
};

}  // namespace

device_clock& real_clock() {
  static steady_device_clock clock;
  return clock;
}

void interrupt_waits() { interrupted.store(true, std::memory_order_relaxed); }

}  // namespace zuv
