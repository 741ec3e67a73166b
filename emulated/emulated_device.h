// The emulated QRNG: status, start-up test, ready pool, continuous mode, configuration,
// statistics, hash test and firmware update, behind the device interface. Its random bytes come
// from the noise pipeline: a seeded noise source, health tests and post-processing.
#pragma once

#include <chrono>
#include <optional>

#include "crypto/sha256_hash.h"
#include "emulated/device_clock.h"
#include "emulated/firmware_receiver.h"
#include "emulated/ready_pool.h"
#include "emulated/settings.h"
#include "noise/noise_pipeline.h"
#include "protocol/device.h"

namespace zuv {

class emulated_device final : public device {
 public:
  /// Powers the device up; waits for its generator never last longer than `timeout`. The device
  /// reads the time from `clock` and waits on it.
  emulated_device(const emulator_settings& settings, std::chrono::milliseconds timeout,
                  device_clock& clock = real_clock());

  int32_t get_status(zuv_status& status) override;
  int32_t get_info(zuv_info& info) override;
  int32_t get_config(zuv_config& config) override;
  int32_t set_config(const zuv_config& config) override;
  int32_t get_statistics(zuv_statistics& statistics) override;
  int32_t start(int32_t mode, uint8_t* buffer, uint16_t size) override;
  int32_t read_continuous(uint8_t* buffer, uint32_t size) override;
  int32_t stop() override;
  int32_t reset() override;
  int32_t hash_test_init() override;
  int32_t hash_test_accumulate(const uint8_t* data, uint16_t length) override;
  int32_t hash_test_digest(uint8_t digest[32]) override;
  int32_t update_init(uint32_t image_size, zuv_update_status& status) override;
  int32_t update_chunk(const uint8_t* data, uint16_t length, zuv_update_status& status) override;

  /// The configuration a device holds when it leaves the factory.
  static zuv_config default_config();
  /// True when the device would accept `config`.
  static bool valid_config(const zuv_config& config);

 private:
  using time_point = device_clock::time_point;

  std::optional<int32_t> forced(device_op op) const { return settings_.forced[size_t(op)]; }
  bool startup_running(time_point now) const;
  void begin_startup_test();
  // Waits for the start-up test to end; 0, or a timeout when it would outlast the timeout.
  int32_t wait_for_startup();
  // Fills `buffer` from the noise pipeline: 0, or -6 when the device is in its error state.
  int32_t generate(uint8_t* buffer, uint32_t size);

  // Waits `duration`, or less when interrupted; the result is `result`, or a timeout when interrupted.
  int32_t wait(std::chrono::steady_clock::duration duration, int32_t result);

  emulator_settings settings_;
  std::chrono::milliseconds timeout_;
  device_clock& clock_;
  time_point startup_end_;
  ready_pool pool_;
  bool continuous_ = false;
  zuv_config config_;
  noise_pipeline pipeline_;
  sha256_hash hash_;
  firmware_receiver firmware_;
};

}  // namespace zuv
