// The device's side of a firmware update: announced size, chunks taken, the new version.
#pragma once

#include <cstdint>

#include "device/zuv.h"
#include "emulated/settings.h"

namespace zuv {

class firmware_receiver {
 public:
  explicit firmware_receiver(const emulator_settings& settings);

  /// Prepares an update of `image_size` bytes.
  int32_t init(uint32_t image_size, zuv_update_status& status);
  /// Takes one chunk; refuses it (-6) outside an update and while refusals are set to remain.
  int32_t chunk(const uint8_t* data, uint16_t length, zuv_update_status& status);
  /// Abandons an update in progress.
  void abort() { active_ = false; }
  /// The firmware version: the first four bytes (little-endian) of the last complete image of at
  /// least four bytes, or the factory version.
  uint32_t version() const { return version_; }

 private:
  const emulator_settings& settings_;
  bool active_ = false;
  uint64_t expected_ = 0;
  uint64_t taken_ = 0;
  uint32_t refusals_left_ = 0;
  uint8_t head_[4] = {};
  uint32_t version_;
};

}  // namespace zuv
