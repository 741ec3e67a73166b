/*
 * Opens a device through the library, splits reads of any length into requests it can carry, and
 * closes the device once. Only close() takes the lock itself; fill() expects its caller to hold it
 * and to have found the device open.
 */
#include "python/src/native_device.h"

#include <algorithm>
#include <limits>

namespace zuv::python {

native_device::native_device(const std::string& device, int32_t interface, int32_t timeout_ms,
                             int32_t max_read_size, int32_t& result)
    : name_(device), interface_(interface), timeout_ms_(timeout_ms) {
  result = zuv_init(&context_, interface, device.c_str(), timeout_ms, max_read_size);
  open_ = result == ZUV_OK;
}

native_device::~native_device() { close(); }

void native_device::close() {
  const auto guard = lock();
  if (!open_) return;
  // Cleared under the lock, so calls queued behind this one find the device closed.
  open_ = false;
  zuv_close(&context_);
}

int32_t native_device::fill(uint8_t* data, uint64_t size, bool continuous) {
  // A continuous read takes any 32-bit count in one call; a one-shot request 16 bits.
  const uint64_t piece = continuous ? std::numeric_limits<uint32_t>::max() : one_shot_limit;
  for (uint64_t done = 0; done < size;) {
    // A one-shot fill of 100000 bytes becomes requests of 65535 and 34465.
    const auto part = static_cast<uint32_t>(std::min(piece, size - done));
    const int32_t r =
        continuous ? zuv_read_continuous(&context_, data + done, part)
                   : zuv_cmd_start(&context_, ZUV_START_ONE_SHOT, data + done, static_cast<uint16_t>(part));
    if (r != ZUV_OK) return r;
    done += part;
  }
  return ZUV_OK;
}

}  // namespace zuv::python
