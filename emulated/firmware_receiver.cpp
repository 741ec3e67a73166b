/*
 * Counts the chunks of an image against the size that init() announced, which has to come first,
 * and takes the new version from the image's first four bytes once the last chunk is in.
 */
#include "emulated/firmware_receiver.h"

namespace zuv {

namespace {
constexpr uint32_t factory_version = 0x00010000;
constexpr uint8_t status_more = 1;
constexpr uint8_t status_complete = 2;
}  // namespace

firmware_receiver::firmware_receiver(const emulator_settings& settings)
    : settings_(settings), version_(factory_version) {}

int32_t firmware_receiver::init(uint32_t image_size, zuv_update_status& status) {
  expected_ = uint64_t{image_size} + settings_.fw_extra;
  // With 1000 bytes announced, fw_extra 24 and fw_short 100, the device wants 924. The floor at 0
  // keeps the unsigned difference from wrapping.
  expected_ = expected_ > settings_.fw_short ? expected_ - settings_.fw_short : 0;
  taken_ = 0;
  refusals_left_ = settings_.fw_refusals;
  status.status = expected_ > 0 ? status_more : status_complete;
  status.remaining = static_cast<int32_t>(expected_);
  active_ = expected_ > 0;
  return ZUV_OK;
}

int32_t firmware_receiver::chunk(const uint8_t* data, uint16_t length, zuv_update_status& status) {
  if (!active_ || length == 0 || length > 1024) return ZUV_ERR_NACK;
  if (refusals_left_ > 0) {
    --refusals_left_;
    return ZUV_ERR_NACK;
  }
  for (uint16_t i = 0; i < length && taken_ + i < sizeof head_; ++i) head_[taken_ + i] = data[i];
  taken_ += length;
  // Refilled after each accepted chunk: with fw_refusals 2, each chunk is refused twice and taken
  // the third time.
  refusals_left_ = settings_.fw_refusals;
  const uint64_t remaining = expected_ > taken_ ? expected_ - taken_ : 0;
  status.remaining = static_cast<int32_t>(remaining);
  status.status = remaining > 0 ? status_more : status_complete;
  if (remaining == 0) {
    active_ = false;
    if (taken_ >= sizeof head_) {
      version_ = uint32_t{head_[0]} | uint32_t{head_[1]} << 8 | uint32_t{head_[2]} << 16 |
                 uint32_t{head_[3]} << 24;
    }
  }
  return ZUV_OK;
}

}  // namespace zuv
