/*
 * Answers the device operations from state held in memory. Each operation first returns its forced
 * result, if the settings hold one, before it looks at arguments or state. A one-shot request
 * passes the start-up wait, then the pool's accounting, then the noise pipeline; a continuous read
 * leaves the pool out. The pool holds only counts and times, while the bytes come from the
 * pipeline. Construction and reset() restart the pipeline and then set the end of the start-up
 * test, on which status and both kinds of read depend.
 */
#include "emulated/emulated_device.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/random_source.h"

namespace zuv {

namespace {
constexpr uint32_t core_version = 0x00020103;
constexpr char serial_text[] = "EMU-0000-0001";
constexpr char hw_text[] = "zuv emulated QRNG rev A";

// The seed is optional, so a configured 0 is used as it stands and only an absent one is drawn at
// random.
uint64_t power_up_seed(const emulator_settings& settings) {
  if (settings.seed) return *settings.seed;
  uint8_t bytes[8] = {};
  fill_random(bytes, sizeof bytes);  // on failure the seed is 0: still a working device
  uint64_t seed = 0;
  for (const uint8_t byte : bytes) seed = seed << 8 | byte;
  return seed;
}

// The counters are wider than the record's fields: 3000000000 is reported as 2147483647 instead of
// turning negative.
int32_t saturated(uint64_t count) {
  return static_cast<int32_t>(std::min<uint64_t>(count, std::numeric_limits<int32_t>::max()));
}
}  // namespace

// firmware_ is given the member settings_, not the parameter, because it keeps a reference that
// must stay valid after construction. settings_ is declared first, so it is already built by then.
emulated_device::emulated_device(const emulator_settings& settings, std::chrono::milliseconds timeout,
                                 device_clock& clock)
    : settings_(settings),
      timeout_(timeout),
      clock_(clock),
      pool_(settings.pool_size, settings.pool_rate),
      continuous_(settings.continuous),
      config_(default_config()),
      pipeline_(power_up_seed(settings), settings.faults, settings.alpha),
      firmware_(settings_) {
  pipeline_.restart(config_);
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

// A NaN level fails both comparisons and is refused. The reserved bits are not checked, since
// set_config() replaces them.
bool emulated_device::valid_config(const zuv_config& c) {
  const float level = c.initial_level;
  return c.postprocess <= 2 && level >= 0.0f && level <= 100.0f && c.n_lsbits >= 1 && c.n_lsbits <= 8 &&
         c.hash_input_size != 0 && c.block_size != 0 && c.autocalibration_target != 0;
}

// The end is fixed here, and a later set_config() does not move it. With the test off the length
// is 0 and the pool is full at once.
void emulated_device::begin_startup_test() {
  const auto length = std::chrono::milliseconds(config_.startup_test ? settings_.startup_ms : 0);
  startup_end_ = clock_.now() + length;
  pool_.fill_at(startup_end_);
}

// Reads the startup_test bit as it is now, so turning it off with set_config() ends a running
// test, even a stuck one.
bool emulated_device::startup_running(time_point now) const {
  return config_.startup_test && (settings_.startup_stuck || now < startup_end_);
}

// With the real clock even a wait of zero gives a timeout once interrupt_waits() has been called,
// because the interruption is checked before the time.
int32_t emulated_device::wait(std::chrono::steady_clock::duration duration, int32_t result) {
  return clock_.sleep_until(clock_.now() + duration) ? result : ZUV_ERR_TIMEOUT;
}

int32_t emulated_device::wait_for_startup() {
  const time_point now = clock_.now();
  if (!startup_running(now)) return ZUV_OK;
  // A test that outlasts the timeout still costs the whole timeout: with 50 ms left and a timeout
  // of 20 ms, the answer is ZUV_ERR_TIMEOUT after 20 ms.
  if (settings_.startup_stuck || startup_end_ - now > timeout_) return wait(timeout_, ZUV_ERR_TIMEOUT);
  return wait(startup_end_ - now, ZUV_OK);
}

int32_t emulated_device::generate(uint8_t* buffer, uint32_t size) {
  if (pipeline_.read(buffer, size)) return ZUV_OK;
  return pipeline_.in_error() ? ZUV_ERR_NACK : ZUV_ERR_PROTOCOL;
}

int32_t emulated_device::get_status(zuv_status& status) {
  if (const auto r = forced(device_op::get_status)) return *r;
  if (continuous_) return ZUV_ERR_NACK;  // the device streams and answers no status
  const time_point now = clock_.now();
  status = zuv_status{};
  status.initialized = 1;
  if (startup_running(now)) {
    status.startup_test_in_progress = 1;
  } else {
    // The pool's bytes are generated when the pool holds them, so a failing source shows here.
    const uint32_t level = pool_.level(now);
    status.ready_bytes = pipeline_.prepare(level) ? static_cast<int32_t>(level) : 0;
  }
  const voltage_fault voltage = pipeline_.source().voltage();
  status.voltage_low = voltage == voltage_fault::low ? 1 : 0;
  status.voltage_high = voltage == voltage_fault::high ? 1 : 0;
  status.voltage_undefined = voltage == voltage_fault::undefined ? 1 : 0;
  // Read after prepare(), so that a failure met while making the pool's bytes can show in this
  // same answer.
  const block_verdict& verdict = pipeline_.last_verdict();
  status.bitcount = verdict.bit_count ? 1 : 0;
  status.repetition_count = verdict.repetition ? 1 : 0;
  status.adaptive_proportion = verdict.proportion ? 1 : 0;
  return ZUV_OK;
}

int32_t emulated_device::get_info(zuv_info& info) {
  if (const auto r = forced(device_op::get_info)) return *r;
  info = zuv_info{};
  info.core_version = core_version;
  info.fw_version = firmware_.version();
  std::memcpy(info.serial, serial_text, sizeof serial_text);
  // The terminating zero is copied too. hw_text has 23 characters, so with the zero it fills the
  // 24 bytes of hw_info exactly; a longer text would write past the field.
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
  config_.reserved = held.reserved;
  pipeline_.restart(config_);
  // The bytes counted as ready belonged to the old configuration, so the pool refills from empty.
  pool_.empty_at(clock_.now());
  return ZUV_OK;
}

int32_t emulated_device::get_statistics(zuv_statistics& statistics) {
  if (const auto r = forced(device_op::get_statistics)) return *r;
  statistics = zuv_statistics{};
  statistics.generated_bytes = pipeline_.delivered();
  const failure_counters& failures = pipeline_.counters();
  statistics.repetition_count_failures = saturated(failures.repetition);
  statistics.adaptive_proportion_failures = saturated(failures.proportion);
  statistics.bitcount_failures = saturated(failures.bit_count);
  // Nominal output in kbit/s: samples per second times bits per sample times output per noise bit.
  const double n = config_.n_lsbits;
  // In mode 2 the n cancels out, leaving 16 bits per sample. In mode 0, with 67108864 samples per
  // second, n = 4 and hash_input_size 64, the speed is 67108864 * 4 * 0.5 / 1000, cut to 134217.
  const double per_noise_bit = config_.postprocess == 0   ? 32.0 / config_.hash_input_size
                               : config_.postprocess == 1 ? 1.0
                                                          : 16.0 / n;
  const double speed = settings_.sample_rate * n * per_noise_bit / 1000;
  statistics.speed = pipeline_.in_error() ? 0 : static_cast<int32_t>(std::min(speed, 2147483647.0));
  statistics.sensif_average = pipeline_.source().mean_code();
  statistics.ledctrl_level = pipeline_.source().level();
  return ZUV_OK;
}

int32_t emulated_device::start(int32_t mode, uint8_t* buffer, uint16_t size) {
  if (const auto r = forced(device_op::start)) return *r;
  if (mode == 0) {
    continuous_ = true;
    return ZUV_OK;
  }
  if (mode != 1 || size == 0 || continuous_ || pipeline_.in_error()) return ZUV_ERR_NACK;
  if (const int32_t r = wait_for_startup(); r != ZUV_OK) return r;
  // Read anew, because the start-up wait has used time and the pool counts as empty until that
  // test ends.
  const time_point now = clock_.now();
  const auto generating = pool_.wait_for(size, now);
  if (generating > timeout_) return wait(timeout_, ZUV_ERR_TIMEOUT);
  // Taken with the same now that gave the waiting time, so that the refill starts when this
  // request is done. If the wait is then interrupted, the bytes stay taken.
  pool_.take(size, now);
  if (const int32_t r = wait(generating, ZUV_OK); r != ZUV_OK) return r;
  return generate(buffer, size);
}

int32_t emulated_device::read_continuous(uint8_t* buffer, uint32_t size) {
  if (const auto r = forced(device_op::read_continuous)) return *r;
  if (!continuous_ || pipeline_.in_error()) return ZUV_ERR_NACK;
  // A large buffer is mapped in while the start-up test still runs.
  pipeline_.begin_read(buffer, size);
  int32_t r = wait_for_startup();
  if (r == ZUV_OK) r = generate(buffer, size);
  // Reached after a timeout or a failed read as well, so that begin_read() is always paired.
  pipeline_.end_read();
  return r;
}

int32_t emulated_device::stop() {
  if (const auto r = forced(device_op::stop)) return *r;
  continuous_ = false;
  return ZUV_OK;
}

// The configuration and the firmware version survive a reset. Continuous mode ends, even if the
// settings had it running from power-up.
int32_t emulated_device::reset() {
  if (const auto r = forced(device_op::reset)) return *r;
  continuous_ = false;
  hash_.init();
  firmware_.abort();
  pipeline_.restart(config_);
  begin_startup_test();
  return ZUV_OK;
}

int32_t emulated_device::hash_test_init() {
  if (const auto r = forced(device_op::hash_test_init)) return *r;
  return hash_.init() ? ZUV_OK : ZUV_ERR_PROTOCOL;
}

int32_t emulated_device::hash_test_accumulate(const uint8_t* data, uint16_t length) {
  if (const auto r = forced(device_op::hash_test_accumulate)) return *r;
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
