// The pool of random bytes an emulated device holds ready for one-shot requests: it refills at
// a fixed rate up to its capacity.
#pragma once

#include <chrono>
#include <cstdint>

namespace zuv {

class ready_pool {
 public:
  using clock = std::chrono::steady_clock;

  ready_pool(uint32_t capacity, uint32_t bytes_per_second);

  /// Empties the pool until `full_at`, when it holds its whole capacity (the start-up test's end).
  void fill_at(clock::time_point full_at);
  /// Empties the pool at `now`; it refills from there.
  void empty_at(clock::time_point now);
  /// Bytes ready at `now`.
  uint32_t level(clock::time_point now) const;
  /// Time from `now` until `size` bytes have been generated for a request.
  clock::duration wait_for(uint32_t size, clock::time_point now) const;
  /// Takes `size` bytes at `now`, after waiting wait_for(size, now).
  void take(uint32_t size, clock::time_point now);

 private:
  uint32_t capacity_;
  double bytes_per_second_;
  uint32_t base_level_ = 0;
  clock::time_point base_time_{};
};

}  // namespace zuv
