// One open device for the Python package: the context that zuv_init filled, and a lock so that
// threads sharing a Device take turns at it. The calls below are made without Python's GIL.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "device/zuv.h"

namespace zuv::python {

/// Largest one-shot request: its length is 16 bits wide.
constexpr uint32_t one_shot_limit = 65535;

class native_device {
 public:
  /// Opens `device` on `interface` (0 serial line, 1 TCP/UDP); the library's result in `result`.
  native_device(const std::string& device, int32_t interface, int32_t timeout_ms, int32_t max_read_size,
                int32_t& result);
  ~native_device();
  native_device(const native_device&) = delete;
  native_device& operator=(const native_device&) = delete;

  /// Closes the device once; later calls do nothing.
  void close();
  bool open() const { return open_; }
  const std::string& name() const { return name_; }
  int32_t interface() const { return interface_; }
  int32_t timeout_ms() const { return timeout_ms_; }

  /// The context for one call: valid while `lock()`'s guard is held and the device is open.
  zuv_context* context() { return &context_; }
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

  /// Fills `size` bytes at `data`: from continuous mode when `continuous`, else with one-shot
  /// requests of at most one_shot_limit bytes. The first failing result, or 0.
  int32_t fill(uint8_t* data, uint64_t size, bool continuous);

 private:
  std::mutex mutex_;
  zuv_context context_{};
  bool open_ = false;
  std::string name_;
  int32_t interface_;
  int32_t timeout_ms_;
};

}  // namespace zuv::python
