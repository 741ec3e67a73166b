/*
 * Keeps a level and the time at which it held, and works out everything else from them when asked,
 * so no timer or thread has to refill the pool.
 */
#include "emulated/ready_pool.h"

#include <algorithm>

namespace zuv {

// A rate of 0 is raised to 1, since wait_for() divides by it.
ready_pool::ready_pool(uint32_t capacity, uint32_t bytes_per_second)
    : capacity_(capacity), bytes_per_second_(std::max<uint32_t>(bytes_per_second, 1)) {}

void ready_pool::fill_at(clock::time_point full_at) {
  base_level_ = capacity_;
  base_time_ = full_at;
}

void ready_pool::empty_at(clock::time_point now) {
  base_level_ = 0;
  base_time_ = now;
}

uint32_t ready_pool::level(clock::time_point now) const {
  if (now < base_time_) return 0;
  const double elapsed = std::chrono::duration<double>(now - base_time_).count();
  const double level = base_level_ + elapsed * bytes_per_second_;
  return level >= capacity_ ? capacity_ : static_cast<uint32_t>(level);
}

ready_pool::clock::duration ready_pool::wait_for(uint32_t size, clock::time_point now) const {
  const uint32_t ready = level(now);
  if (size <= ready) return clock::duration::zero();
  const double seconds = (size - ready) / bytes_per_second_;
  return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
}

void ready_pool::take(uint32_t size, clock::time_point now) {
  // Both values are worked out before the base changes. With 100 bytes ready at 50 per second,
  // taking 150 leaves 0 as of now + 1 s.
  const clock::time_point done = now + wait_for(size, now);
  const uint32_t ready = level(now);
  base_level_ = size <= ready ? ready - size : 0;
  base_time_ = done;
}

}  // namespace zuv
