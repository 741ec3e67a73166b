/*
 * Emulates the device in memory, with its delays taken from device_clock. Each public operation
 * first looks for a forced result and, if there is one, returns it without touching state or
 * output. A one-shot request waits for the start-up test and then for the pool, while a continuous
 * read waits for the test alone. The pool decides only how long a request takes; the bytes
 * themselves come from fill_random(). continuous_ links the calls: while it is set, status and
 * one-shot requests are refused, and without it continuous reads are.
 */
#include "emulator/emulated_device.h"

#include <cstring>

#include "emulator/random_source.h"

namespace zuv {

namespace {
constexpr uint32_t core_version = 0x00020103;
constexpr char serial_text[] = "EMU-0000-0001";
constexpr char hw_text[] = "zuv emulated QRNG rev A";
constexpr uint16_t sensif_average = 512;
}  // namespace

emulated_device::emulated_device(const emulator_settings& settings, std::chrono::milliseconds timeout,
                                 device_clock& clock)
    : settings_(settings),
      timeout_(timeout),
      clock_(clock),
      pool_(settings.pool_size, settings.pool_rate),
      continuous_(settings.continuous),
      config_(default_config()),
      firmware_(settings_) {
  // Power-up counts as the start of the test. The call needs clock_ and pool_, so it comes after
  // the members are initialized.
  begin_startup_test();
}

zuv_config emulated_device::default_config() {
  zuv_config config{};
  config.postprocess = 0;
  config.initial_level = 50.0f;
  config.startup_test = 1;
  config.auto_calibration = 1;
  config.repetition_count = 1;
  config.adaptive_proportion = 1;
  config.bit_count = 1;
  config.generate_on_error = 0;
  config.reserved = 2;  // device-internal bits, kept whatever a host writes
  config.n_lsbits = 4;
  config.hash_input_size = 64;
  config.block_size = 448;
  config.autocalibration_target = 2048;
  return config;
}

bool emulated_device::valid_config(const zuv_config& c) {
  const float level = c.initial_level;
  // The level is tested for being inside its range, so a NaN, for which every such comparison is
  // false, is refused too.
  return c.postprocess <= 2 && level >= 0.0f && level <= 100.0f && c.n_lsbits >= 1 && c.n_lsbits <= 8 &&
         c.hash_input_size != 0 && c.block_size != 0 && c.autocalibration_target != 0;
}

void emulated_device::begin_startup_test() {
  startup_end_ = clock_.now() + std::chrono::milliseconds(settings_.startup_ms);
  pool_.fill_at(startup_end_);
}

bool emulated_device::startup_running(time_point now) const {
  // The end is exclusive: at exactly startup_end_ the test is over, unless it is set to be stuck.
  return settings_.startup_stuck || now < startup_end_;
}

int32_t emulated_device::wait(std::chrono::steady_clock::duration duration, int32_t result) {
  // If the clock's sleep returns false, the answer is a timeout, whatever `result` was to be.
  return clock_.sleep_until(clock_.now() + duration) ? result : ZUV_ERR_TIMEOUT;
}

int32_t emulated_device::wait_for_startup() {
  const time_point now = clock_.now();
  if (!startup_running(now)) return ZUV_OK;
  // A caller waits no longer than timeout_. With 50 ms of the test left, a timeout of 1000 ms
  // waits 50 ms and succeeds, while one of 20 ms waits 20 ms and fails.
  if (settings_.startup_stuck || startup_end_ - now > timeout_) return wait(timeout_, ZUV_ERR_TIMEOUT);
  return wait(startup_end_ - now, ZUV_OK);
}

int32_t emulated_device::generate(uint8_t* buffer, uint32_t size) {
  if (!fill_random(buffer, size)) return ZUV_ERR_PROTOCOL;
  // Counted only after the fill succeeded, so failed requests do not show in the statistics.
  generated_bytes_ += size;
  return ZUV_OK;
}

int32_t emulated_device::get_status(zuv_status& status) {
  if (const auto r = forced(device_op::get_status)) return *r;
  if (continuous_) return ZUV_ERR_NACK;  // the device streams and answers no status
  const time_point now = clock_.now();
  status = zuv_status{};
  status.initialized = 1;
  status.startup_test_in_progress = startup_running(now) ? 1 : 0;
  // Both fields use the same `now`, so a status never reports a running test together with ready
  // bytes.
  status.ready_bytes = startup_running(now) ? 0 : static_cast<int32_t>(pool_.level(now));
  return ZUV_OK;
}

int32_t emulated_device::get_info(zuv_info& info) {
  if (const auto r = forced(device_op::get_info)) return *r;
  info = zuv_info{};
  info.core_version = core_version;
  info.fw_version = firmware_.version();
  // sizeof includes the terminating zero, so the text is copied as a complete C string.
  std::memcpy(info.serial, serial_text, sizeof serial_text);
  std::memcpy(info.hw_info, hw_text, sizeof hw_text);
  return ZUV_OK;
}

int32_t emulated_device::get_config(zuv_config& config) {
  if (const auto r = forced(device_op::get_config)) return *r;
  config = config_;
  return ZUV_OK;
}

int32_t emulated_device::set_config(const zuv_config& config) {
  if (const auto r = forced(device_op::set_config)) return *r;
  if (!valid_config(config)) return ZUV_ERR_NACK;
  const zuv_config held = config_;
  config_ = config;
  // The assignment above also took the host's reserved bits, so the device's own are put back.
  config_.reserved = held.reserved;
  return ZUV_OK;
}

int32_t emulated_device::get_statistics(zuv_statistics& statistics) {
  if (const auto r = forced(device_op::get_statistics)) return *r;
  statistics = zuv_statistics{};
  statistics.generated_bytes = generated_bytes_;
  // Dividing first keeps the product within 32 bits at any rate, at the cost of the remainder:
  // 16777216 bytes per second give 16777 * 8 = 134216.
  statistics.speed = static_cast<int32_t>(settings_.pool_rate / 1000 * 8);  // kbit/s
  statistics.sensif_average = sensif_average;
  statistics.ledctrl_level = config_.initial_level;
  return ZUV_OK;
}

int32_t emulated_device::start(int32_t mode, uint8_t* buffer, uint16_t size) {
  if (const auto r = forced(device_op::start)) return *r;
  // Starting continuous mode neither waits nor uses the buffer, and repeating it succeeds; the
  // start-up test is waited for in read_continuous().
  if (mode == 0) {
    continuous_ = true;
    return ZUV_OK;
  }
  if (mode != 1 || size == 0 || continuous_) return ZUV_ERR_NACK;
  if (const int32_t r = wait_for_startup(); r != ZUV_OK) return r;
  const time_point now = clock_.now();
  const auto generating = pool_.wait_for(size, now);
  // This check comes before the take, so a request that cannot be met in time costs the pool
  // nothing.
  if (generating > timeout_) return wait(timeout_, ZUV_ERR_TIMEOUT);
  // Taken at the same instant the wait was computed for, before sleeping. If the sleep then fails,
  // the bytes stay taken.
  pool_.take(size, now);
  if (const int32_t r = wait(generating, ZUV_OK); r != ZUV_OK) return r;
  return generate(buffer, size);
}

int32_t emulated_device::read_continuous(uint8_t* buffer, uint32_t size) {
  if (const auto r = forced(device_op::read_continuous)) return *r;
  if (!continuous_) return ZUV_ERR_NACK;
  if (const int32_t r = wait_for_startup(); r != ZUV_OK) return r;
  return generate(buffer, size);
}

int32_t emulated_device::stop() {
  if (const auto r = forced(device_op::stop)) return *r;
  continuous_ = false;
  return ZUV_OK;
}

// Configuration and the count of generated bytes survive a reset. Continuous mode ends even if the
// settings had it running from power-up.
int32_t emulated_device::reset() {
  if (const auto r = forced(device_op::reset)) return *r;
  continuous_ = false;
  hash_.init();
  firmware_.abort();
  begin_startup_test();
  return ZUV_OK;
}

int32_t emulated_device::hash_test_init() {
  if (const auto r = forced(device_op::hash_test_init)) return *r;
  return hash_.init() ? ZUV_OK : ZUV_ERR_PROTOCOL;
}

int32_t emulated_device::hash_test_accumulate(const uint8_t* data, uint16_t length) {
  if (const auto r = forced(device_op::hash_test_accumulate)) return *r;
  // 1024 bytes are accepted; 1025 are refused before the running hash is touched.
  if (length > 1024) return ZUV_ERR_NACK;
  return hash_.update(data, length) ? ZUV_OK : ZUV_ERR_PROTOCOL;
}

int32_t emulated_device::hash_test_digest(uint8_t digest[32]) {
  if (const auto r = forced(device_op::hash_test_digest)) return *r;
  return hash_.digest(digest) ? ZUV_OK : ZUV_ERR_PROTOCOL;
}

int32_t emulated_device::update_init(uint32_t image_size, zuv_update_status& status) {
  if (const auto r = forced(device_op::update_init)) return *r;
  return firmware_.init(image_size, status);
}

int32_t emulated_device::update_chunk(const uint8_t* data, uint16_t length, zuv_update_status& status) {
  if (const auto r = forced(device_op::update_chunk)) return *r;
  return firmware_.chunk(data, length, status);
}

}  // namespace zuv
