/*
 * Calls the emulated device directly, with no wire protocol in between, and checks its results,
 * the records it fills and the time it takes. Each test builds its own device from a settings text
 * and a timeout; where waiting matters it also passes a clock that moves only on demand, so waits
 * are measured exactly and cost no real time. One-shot requests draw on a pool that refills as
 * that clock moves. Continuous mode has to be started, read and stopped, and status queries are
 * refused in between, so the tests read the status before the start or after the stop.
 */
#include "emulated/emulated_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "tests/unit/hex.h"

namespace {

using namespace std::chrono_literals;
using zuv::emulated_device;

// The check is EXPECT, not ASSERT, because ASSERT returns without a value and this function has
// one to return. A bad text therefore fails the test but lets it run on.
zuv::emulator_settings settings_from(const std::string& text) {
  zuv::emulator_settings s;
  std::string error;
  EXPECT_TRUE(zuv::parse_emulator_settings(text, s, error)) << error;
  return s;
}

// Time that passes only when the device waits or the test says so.
class manual_clock final : public zuv::device_clock {
 public:
  time_point now() override { return now_; }
  bool sleep_until(time_point until) override {
    // Must come before now_ moves, since the length of the wait is measured from the old time. A
    // moment already past adds nothing, and the max below keeps the clock from running backwards.
    slept_ += until > now_ ? until - now_ : std::chrono::steady_clock::duration::zero();
    now_ = std::max(now_, until);
    return true;
  }
  // Time passed this way is not counted in slept(), which holds only what the device itself
  // waited.
  void advance(std::chrono::steady_clock::duration by) { now_ += by; }
  std::chrono::steady_clock::duration slept() const { return slept_; }

 private:
  // Starts an hour past the epoch, so a default-constructed time point lies in the past.
  time_point now_{std::chrono::hours(1)};
  std::chrono::steady_clock::duration slept_{};
};

// The test's end is exact to the millisecond: at 39 ms of 40 it is still running, at 40 ms it is
// over and the pool of 3000 bytes is full at once. The device learns of this only by reading the
// clock in get_status.
TEST(emulated_device, start_up_test_runs_after_power_up_and_reset) {
  manual_clock clock;
  emulated_device device(settings_from("startup_ms=40,pool_size=3000"), 500ms, clock);
  zuv_status status{};
  ASSERT_EQ(device.get_status(status), 0);
  EXPECT_EQ(+status.initialized, 1);
  EXPECT_EQ(+status.startup_test_in_progress, 1);
  // Unary plus hands the macro a copy of the value, so no reference is bound to a field that sits
  // at an odd offset in the record. For one-byte fields it also makes a failure print a number
  // instead of a character.
  EXPECT_EQ(+status.ready_bytes, 0);
  clock.advance(39ms);
  ASSERT_EQ(device.get_status(status), 0);
  EXPECT_EQ(+status.startup_test_in_progress, 1);
  clock.advance(1ms);
  ASSERT_EQ(device.get_status(status), 0);
  EXPECT_EQ(+status.startup_test_in_progress, 0);
  EXPECT_EQ(+status.ready_bytes, 3000);
  ASSERT_EQ(device.reset(), 0);
  ASSERT_EQ(device.get_status(status), 0);
  EXPECT_EQ(+status.startup_test_in_progress, 1);
}

// Three requests are followed through one pool of 1000 bytes, so each result depends on what the
// earlier ones took. A request for zero bytes is refused and takes nothing.
TEST(emulated_device, one_shot_requests_take_from_the_pool_and_wait_for_the_generator) {
  manual_clock clock;
  emulated_device device(settings_from("startup_ms=0,pool_size=1000,pool_rate=10000"), 50ms, clock);
  uint8_t buffer[1000];
  EXPECT_EQ(device.start(1, buffer, 0), ZUV_ERR_NACK);
  ASSERT_EQ(device.start(1, buffer, 600), 0);
  EXPECT_EQ(clock.slept(), 0ms);
  zuv_status status{};
  ASSERT_EQ(device.get_status(status), 0);
  EXPECT_EQ(+status.ready_bytes, 400);
  // 100 bytes short at 10000 bytes/s: a wait of 10 ms, within the timeout.
  EXPECT_EQ(device.start(1, buffer, 500), 0);
  EXPECT_EQ(std::chrono::round<std::chrono::microseconds>(clock.slept()), 10ms);
  ASSERT_EQ(device.get_status(status), 0);
  EXPECT_EQ(+status.ready_bytes, 0);
  // 1000 bytes from an empty pool take 100 ms, longer than the timeout: the device waits the
  // timeout and gives up.
  EXPECT_EQ(device.start(1, buffer, 1000), ZUV_ERR_TIMEOUT);
  // The total is 10 ms from the request before plus the full 50 ms timeout of this one.
  EXPECT_EQ(std::chrono::round<std::chrono::microseconds>(clock.slept()), 60ms);
  zuv_statistics statistics{};
  ASSERT_EQ(device.get_statistics(statistics), 0);
  // 600 + 500: the request that timed out adds nothing to the count.
  EXPECT_EQ(+statistics.generated_bytes, 1100u);
}

// With the start-up test never ending, a request waits out its 20 ms and fails with a timeout, not
// a refusal, and the status goes on showing the test as running.
TEST(emulated_device, stuck_start_up_test_times_out_requests) {
  manual_clock clock;
  emulated_device device(settings_from("startup_stuck=1"), 20ms, clock);
  uint8_t buffer[16];
  EXPECT_EQ(device.start(1, buffer, 16), ZUV_ERR_TIMEOUT);
  zuv_status status{};
  ASSERT_EQ(device.get_status(status), 0);
  EXPECT_EQ(+status.startup_test_in_progress, 1);
}

TEST(emulated_device, continuous_mode_streams_random_bytes_and_refuses_status) {
  emulated_device device(settings_from("startup_ms=0"), 500ms);
  std::vector<uint8_t> buffer(1 << 20);
  EXPECT_EQ(device.read_continuous(buffer.data(), 16), ZUV_ERR_NACK);
  ASSERT_EQ(device.start(0, nullptr, 0), 0);
  zuv_status status{};
  // A marker value: a refused query must leave the caller's record as it was, so 77 has to
  // survive.
  status.ready_bytes = 77;
  EXPECT_EQ(device.get_status(status), ZUV_ERR_NACK);
  EXPECT_EQ(+status.ready_bytes, 77);
  EXPECT_EQ(device.start(1, buffer.data(), 16), ZUV_ERR_NACK);
  ASSERT_EQ(device.read_continuous(buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
  // Random bytes, not a pattern: every value shows up, no long run of one value.
  std::vector<int> counts(256);
  for (uint8_t b : buffer) ++counts[b];
  // A mebibyte spread evenly over 256 values gives 4096 of each. The standard deviation is about
  // 64, so a bound of 3000 does not fail by chance, while a missing or rare value is caught.
  for (int count : counts) EXPECT_GT(count, 3000);
  const std::vector<uint8_t> first(buffer);
  ASSERT_EQ(device.read_continuous(buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
  EXPECT_NE(first, buffer);
  ASSERT_EQ(device.stop(), 0);
  // The same query that was refused while streaming succeeds again after the stop.
  EXPECT_EQ(device.get_status(status), 0);
}

TEST(emulated_device, configuration_is_validated_and_stored) {
  emulated_device device(settings_from(""), 500ms);
  zuv_config config{};
  ASSERT_EQ(device.get_config(config), 0);
  EXPECT_EQ(+config.postprocess, 0);
  EXPECT_EQ(+config.startup_test, 1);
  // The top two bits of the flag byte belong to the device. They are kept here to compare with
  // what comes back after a host has tried to flip them.
  const uint8_t device_bits = reinterpret_cast<uint8_t*>(&config)[5] & 0xC0;

  zuv_config changed = config;
  changed.generate_on_error = 1;
  changed.block_size = 1000;
  reinterpret_cast<uint8_t*>(&changed)[5] ^= 0xC0;  // a host cannot change the device's bits
  ASSERT_EQ(device.set_config(changed), 0);
  zuv_config read_back{};
  ASSERT_EQ(device.get_config(read_back), 0);
  EXPECT_EQ(+read_back.generate_on_error, 1);
  EXPECT_EQ(+read_back.block_size, 1000);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&read_back)[5] & 0xC0, device_bits);

  // Changes one field of a configuration the device has just accepted, so a refusal can only be
  // due to that field.
  const auto invalid = [&](auto change) {
    zuv_config c = read_back;
    change(c);
    return c;
  };
  // The all-zero record fails on several fields at once. The NaN case needs a check of its own
  // kind: every ordered comparison with NaN is false, so a test for "below the minimum or above
  // the maximum" would let it through.
  const zuv_config refused[] = {
      zuv_config{},
      invalid([](zuv_config& c) { c.postprocess = 3; }),
      invalid([](zuv_config& c) { c.initial_level = 100.5f; }),
      invalid([](zuv_config& c) { c.initial_level = -1.0f; }),
      invalid([](zuv_config& c) { c.initial_level = std::nanf(""); }),
      invalid([](zuv_config& c) { c.n_lsbits = 0; }),
      invalid([](zuv_config& c) { c.n_lsbits = 9; }),
      invalid([](zuv_config& c) { c.hash_input_size = 0; }),
      invalid([](zuv_config& c) { c.block_size = 0; }),
  };
  for (const zuv_config& c : refused) {
    EXPECT_EQ(device.set_config(c), ZUV_ERR_NACK);
    zuv_config after{};
    ASSERT_EQ(device.get_config(after), 0);
    // Compares the whole record, so a refused configuration may not be stored even in part.
    EXPECT_EQ(std::memcmp(&after, &read_back, sizeof after), 0);
  }
}

TEST(emulated_device, hash_test_is_sha256_of_the_accumulated_bytes) {
  emulated_device device(settings_from(""), 500ms);
  uint8_t digest[32];
  ASSERT_EQ(device.hash_test_digest(digest), 0);
  EXPECT_EQ(hex(digest, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // These bytes must vanish: the init that follows discards them, and the digest below is that of
  // "abc" alone.
  ASSERT_EQ(device.hash_test_accumulate(reinterpret_cast<const uint8_t*>("xyz"), 3), 0);
  ASSERT_EQ(device.hash_test_init(), 0);
  ASSERT_EQ(device.hash_test_accumulate(reinterpret_cast<const uint8_t*>("ab"), 2), 0);
  // "ab" and "c" arrive in separate calls, which shows that the hash state is carried from one
  // call to the next.
  ASSERT_EQ(device.hash_test_accumulate(reinterpret_cast<const uint8_t*>("c"), 1), 0);
  ASSERT_EQ(device.hash_test_digest(digest), 0);
  EXPECT_EQ(hex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct update_case {
  std::string settings;
  uint32_t image_size;
  std::vector<int32_t> expected_results;
  std::vector<int32_t> expected_remaining;  // after each taken chunk
};

// The image goes out in chunks of at most 1024 bytes, and the device reports how many it still
// expects. For 2500 bytes that is 1476, 452 and 0. With fw_short=1000 the device wants only 1500,
// so it reports 476 and then 0 with 452 bytes of the image unsent; with fw_extra=10 it still wants
// 10 after the whole image.
TEST(emulated_device, firmware_update_counts_down_and_sets_the_version) {
  const update_case cases[] = {
      {"", 2500, {0, 0, 0}, {1476, 452, 0}},
      {"fw_refusals=2", 1500, {-6, -6, 0, -6, -6, 0}, {476, 0}},
      {"fw_short=1000", 2500, {0, 0}, {476, 0}},
      {"fw_extra=10", 1024, {0}, {10}},
  };
  for (const update_case& c : cases) {
    SCOPED_TRACE(c.settings);
    emulated_device device(settings_from(c.settings), 500ms);
    std::vector<uint8_t> image(c.image_size);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
    zuv_update_status status{};
    ASSERT_EQ(device.update_init(c.image_size, status), 0);
    std::vector<int32_t> results, remaining;
    size_t sent = 0;
    // The second condition bounds the loop: a device that refused every chunk would otherwise be
    // sent the same one for ever.
    while (sent < image.size() && results.size() < c.expected_results.size()) {
      const uint16_t length = static_cast<uint16_t>(std::min<size_t>(1024, image.size() - sent));
      const int32_t r = device.update_chunk(image.data() + sent, length, status);
      results.push_back(r);
      // A refused chunk leaves sent as it is, so the same bytes are offered again. With
      // fw_refusals=2 each chunk is refused twice and taken the third time.
      if (r != 0) continue;
      // A status of 1 goes with bytes still expected, 2 with none.
      EXPECT_EQ(+status.status, status.remaining > 0 ? 1 : 2);
      remaining.push_back(+status.remaining);
      sent += length;
      if (+status.remaining == 0) break;
    }
    EXPECT_EQ(results, c.expected_results);
    EXPECT_EQ(remaining, c.expected_remaining);
    zuv_info info{};
    // The four bytes are read as a little-endian number: 0x01, 0x08, 0x0F, 0x16 make 0x160F0801.
    // An update that never reaches 0 remaining keeps the old version.
    ASSERT_EQ(device.get_info(info), 0);
    // Image bytes 1, 8, 15, 22 become the version once the device has the whole image.
    EXPECT_EQ(+info.fw_version, c.expected_remaining.back() == 0 ? 0x160F0801u : 0x00010000u);
  }
}

// A forced result replaces the call instead of following it. Even a forced 0 fills in nothing:
// get_info reports success and the record stays zero.
TEST(emulated_device, forced_results_leave_records_untouched) {
  emulated_device device(settings_from("get_status=-3,reset=-6,get_info=0"), 500ms);
  zuv_status status{};
  status.ready_bytes = 99;
  EXPECT_EQ(device.get_status(status), -3);
  EXPECT_EQ(+status.ready_bytes, 99);
  EXPECT_EQ(device.reset(), -6);
  zuv_info info{};
  EXPECT_EQ(device.get_info(info), 0);
  EXPECT_EQ(+info.core_version, 0u);
}

// One-shot requests, small continuous reads and one large read take the same bytes from a seeded
// device; status queries on the way (which fill the pool) change nothing.
TEST(emulated_device, the_same_seed_gives_the_same_bytes_whatever_the_request_sizes) {
  const size_t total = size_t{16} << 20;
  // Reads the whole stream from a fresh device with the same seed, in parts of the given size. The
  // last part may be short: 16 MiB in parts of 1760 bytes ends with one of 896.
  const auto continuous = [&](size_t part) {
    emulated_device device(settings_from("seed=42,startup_ms=0"), 500ms);
    EXPECT_EQ(device.start(0, nullptr, 0), 0);
    std::vector<uint8_t> bytes(total);
    for (size_t done = 0; done < total; done += part) {
      const auto size = static_cast<uint32_t>(std::min(part, total - done));
      EXPECT_EQ(device.read_continuous(bytes.data() + done, size), 0);
    }
    return bytes;
  };
  const std::vector<uint8_t> whole = continuous(total);
  EXPECT_EQ(continuous(1760), whole);

  // The one-shot run empties the pool again and again; with this clock its waits for the generator
  // take no real time.
  manual_clock clock;
  emulated_device device(settings_from("seed=42,startup_ms=0"), 500ms, clock);
  std::vector<uint8_t> bytes(total);
  // Uneven sizes make the requests end at varying places in the generator's output. 65535 is the
  // largest length a 16-bit field can hold.
  const size_t sizes[] = {1, 4096, 1760, 65535, 7};
  zuv_status status{};
  for (size_t done = 0, k = 0; done < total; ++k) {
    const auto size = static_cast<uint16_t>(std::min(sizes[k % std::size(sizes)], total - done));
    ASSERT_EQ(device.get_status(status), 0);
    ASSERT_EQ(device.start(1, bytes.data() + done, size), 0);
    done += size;
  }
  EXPECT_EQ(bytes, whole);
}

// A source stuck from power-up fails its start-up: the status shows the three tests failing and
// nothing ready, reads are refused, and the statistics count the failures. A reset starts over
// (and fails again, counting as much again); letting the device generate on error lets the
// conditioned zeros through.
TEST(emulated_device, a_failing_source_stops_the_device_until_it_is_reset_or_reconfigured) {
  emulated_device device(settings_from("stuck=2048,startup_ms=0"), 500ms);
  // Checks everything a failed device shows, and can be called again because it ends with a stop:
  // a device left in continuous mode would refuse the status query at the top of the next call.
  const auto expect_error_state = [&](int32_t repetition, int32_t proportion, int32_t bit_count) {
    zuv_status status{};
    ASSERT_EQ(device.get_status(status), 0);
    EXPECT_EQ(+status.ready_bytes, 0);
    EXPECT_EQ(+status.bitcount, 1);
    EXPECT_EQ(+status.repetition_count, 1);
    EXPECT_EQ(+status.adaptive_proportion, 1);
    zuv_statistics statistics{};
    ASSERT_EQ(device.get_statistics(statistics), 0);
    EXPECT_EQ(+statistics.repetition_count_failures, repetition);
    EXPECT_EQ(+statistics.adaptive_proportion_failures, proportion);
    EXPECT_EQ(+statistics.bitcount_failures, bit_count);
    EXPECT_EQ(+statistics.speed, 0);
    uint8_t buffer[16];
    EXPECT_EQ(device.start(1, buffer, sizeof buffer), ZUV_ERR_NACK);
    // Entering continuous mode still succeeds in the error state; it is the read that is refused.
    ASSERT_EQ(device.start(0, nullptr, 0), 0);
    EXPECT_EQ(device.read_continuous(buffer, sizeof buffer), ZUV_ERR_NACK);
    ASSERT_EQ(device.stop(), 0);
  };
  // The start-up fails after 24 blocks, 21504 samples (see the noise model's tests).
  expect_error_state(3584, 42, 24);
  ASSERT_EQ(device.reset(), 0);
  // The counts double because a reset runs the failing start-up again but does not clear the
  // statistics.
  expect_error_state(2 * 3584, 2 * 42, 2 * 24);

  // No reset follows: the new setting takes effect on a device that is already in the error state.
  zuv_config config = emulated_device::default_config();
  config.generate_on_error = 1;
  ASSERT_EQ(device.set_config(config), 0);
  uint8_t buffer[32];
  ASSERT_EQ(device.start(1, buffer, sizeof buffer), 0);
  // SHA-256 of 64 zero bytes: the stuck code's symbols are all 0.
  EXPECT_EQ(hex(buffer, sizeof buffer), "f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b");
  zuv_statistics statistics{};
  ASSERT_EQ(device.get_statistics(statistics), 0);
  // The nominal speed is back, where the error state reported 0.
  EXPECT_EQ(+statistics.speed, 134217);
}

TEST(emulated_device, a_disabled_start_up_test_neither_waits_nor_shows) {
  manual_clock clock;
  emulated_device device(settings_from("startup_ms=40"), 500ms, clock);
  zuv_config config = emulated_device::default_config();
  config.startup_test = 0;
  ASSERT_EQ(device.set_config(config), 0);
  // The device was built with the test enabled, so it takes a reset to start up again under the
  // new configuration. The whole pool is then ready with no time passed.
  ASSERT_EQ(device.reset(), 0);
  zuv_status status{};
  ASSERT_EQ(device.get_status(status), 0);
  EXPECT_EQ(+status.startup_test_in_progress, 0);
  EXPECT_EQ(+status.ready_bytes, 4096);
  uint8_t buffer[64];
  ASSERT_EQ(device.start(1, buffer, sizeof buffer), 0);
  EXPECT_EQ(clock.slept(), 0ms);
}

// Mode 0 yields 256 bits per hashed piece. A piece of 64 bytes at 4 bits a sample uses 128
// samples, so 2^26 samples/s give 2^27 bit/s, or 134217 kbit/s rounded down; a piece of 32 bytes
// doubles that. Mode 1 yields n bits a sample, and mode 2 yields 16 whatever n is.
TEST(emulated_device, the_nominal_speed_follows_the_configuration) {
  struct row {
    uint8_t mode, n, piece;
    int32_t speed;  // kbit/s at 2^26 samples per second
  };
  for (const row r : {row{0, 4, 64, 134217}, row{0, 4, 32, 268435}, row{1, 4, 64, 268435}, row{1, 8, 64, 536870},
                      row{2, 4, 64, 1073741}, row{2, 1, 64, 1073741}}) {
    emulated_device device(settings_from(""), 500ms);
    zuv_config config = emulated_device::default_config();
    config.postprocess = r.mode;
    config.n_lsbits = r.n;
    config.hash_input_size = r.piece;
    ASSERT_EQ(device.set_config(config), 0);
    zuv_statistics statistics{};
    ASSERT_EQ(device.get_statistics(statistics), 0);
    EXPECT_EQ(+statistics.speed, r.speed) << "mode " << +r.mode << " n " << +r.n << " piece " << +r.piece;
  }
}

}  // namespace
