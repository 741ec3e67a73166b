// The interface every device behind libzuv implements: the in-process emulated device and,
// over a link, the remote one.
#pragma once

#include <cstdint>

#include "device/zuv.h"

namespace zuv {

/// One open device. Results are those of the C operations: 0, -6 for a refusal, or a zuv_result.
class device {
 public:
  virtual ~device() = default;
  virtual int32_t get_status(zuv_status& status) = 0;
  virtual int32_t get_info(zuv_info& info) = 0;
  virtual int32_t get_config(zuv_config& config) = 0;
  virtual int32_t set_config(const zuv_config& config) = 0;
  virtual int32_t get_statistics(zuv_statistics& statistics) = 0;
  /// Mode 0 starts continuous mode; mode 1 fills `size` bytes of `buffer` once.
  virtual int32_t start(int32_t mode, uint8_t* buffer, uint16_t size) = 0;
  virtual int32_t read_continuous(uint8_t* buffer, uint32_t size) = 0;
  virtual int32_t stop() = 0;
  virtual int32_t reset() = 0;
  virtual int32_t hash_test_init() = 0;
  virtual int32_t hash_test_accumulate(const uint8_t* data, uint16_t length) = 0;
  virtual int32_t hash_test_digest(uint8_t digest[32]) = 0;
  virtual int32_t update_init(uint32_t image_size, zuv_update_status& status) = 0;
  virtual int32_t update_chunk(const uint8_t* data, uint16_t length, zuv_update_status& status) = 0;
};

}  // namespace zuv
