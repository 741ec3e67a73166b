#include "health/health_rules.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "health/device_watch.h"

namespace {

using zuv::health::state;

zuv_config config_of(uint8_t postprocess, uint8_t n_lsbits, uint8_t hash_input_size,
                     bool generate_on_error = false) {
  zuv_config config{};
  config.postprocess = postprocess;
  config.n_lsbits = n_lsbits;
  config.hash_input_size = hash_input_size;
  config.generate_on_error = generate_on_error ? 1 : 0;
  config.block_size = 448;
  return config;
}

zuv_status healthy_status() {
  zuv_status status{};
  status.initialized = 1;
  status.ready_bytes = 4096;
  return status;
}

zuv_statistics failures(int32_t repetition, int32_t proportion, int32_t bit_count) {
  zuv_statistics statistics{};
  statistics.repetition_count_failures = repetition;
  statistics.adaptive_proportion_failures = proportion;
  statistics.bitcount_failures = bit_count;
  return statistics;
}

// The verdict on `bytes` healthy bytes, read while the statistics went from `before` to `after`,
// by a watch that has seen nothing before them.
zuv::health::judgement judged_alone(const zuv_config& config, const zuv_statistics& before,
                                    const zuv_statistics& after, const zuv_status& status, size_t bytes) {
  std::mt19937 generator(17);
  std::vector<uint8_t> data(bytes);
  for (uint8_t& byte : data) byte = static_cast<uint8_t>(generator() >> 24);
  zuv::health::device_watch watch;
  watch.configure(config, 8);
  return watch.judge(before, after, status, data.data(), data.size(), zuv::health::device_watch::clock::now());
}

TEST(health_rules, entropy_supported_and_credited_by_the_configuration) {
  const struct {
    uint8_t postprocess, n, hash_input;
    double supported;
    std::optional<double> cap;
    double credited;
  } cases[] = {
      {0, 4, 64, 8, std::nullopt, 8},          // factory: 512 bits into every 256
      {0, 8, 64, 8, std::nullopt, 8},          // 6.5 * 64 = 416 >= 320
      {0, 8, 40, 6.125, std::nullopt, 6.125},  // 260 bits in: 196 after the margin, over 32 bytes
      {0, 4, 32, 6, std::nullopt, 6},          // 256 bits in
      {0, 1, 1, 0, std::nullopt, 0},           // 8 bits in: less than the margin
      {0, 4, 64, 8, 3.0, 3},                   // the cap wins when lower
      {1, 4, 0, 8, std::nullopt, 8},
      {1, 8, 0, 6.5, std::nullopt, 6.5},
      {1, 7, 0, 6.5 * 8 / 7, 9.0, 6.5 * 8 / 7},  // never more than supported
      {2, 4, 0, 2, std::nullopt, 0},             // raw samples: nothing unless told
      {2, 4, 0, 2, 8.0, 2},
      {2, 8, 0, 3.25, 1.0, 1},
      {0, 9, 64, 0, std::nullopt, 0},  // a symbol width the device does not have
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int{c.postprocess} << " n " << int{c.n} << " L "
                                    << int{c.hash_input});
    const zuv_config config = config_of(c.postprocess, c.n, c.hash_input);
    EXPECT_DOUBLE_EQ(zuv::health::supported_entropy(config), c.supported);
    EXPECT_DOUBLE_EQ(zuv::health::credited_entropy(config, c.cap), c.credited);
  }
}

TEST(health_rules, failures_counted_between_two_records) {
  auto counts = zuv::health::failures_between(failures(10, 2, 0), failures(13, 2, 5));
  EXPECT_EQ(counts.repetition_count, 3u);
  EXPECT_EQ(counts.adaptive_proportion, 0u);
  EXPECT_EQ(counts.bit_count, 5u);
  EXPECT_EQ(counts.total(), 8u);
  // Counters that went down were counted again from a power-up: all they hold is new.
  counts = zuv::health::failures_between(failures(100, 7, 3), failures(4, 0, -1));
  EXPECT_EQ(counts.repetition_count, 4u);
  EXPECT_EQ(counts.adaptive_proportion, 0u);
  EXPECT_EQ(counts.bit_count, 0u);
}

TEST(health_rules, a_healthy_source_false_alarms_are_tolerated_and_more_are_not) {
  const zuv_config factory = config_of(0, 4, 64);
  // 4 MiB of factory output hash 16.8 million samples: 48 false alarms at most expected.
  EXPECT_EQ(zuv::health::tolerated_failures(factory, 4u << 20), 79u);
  EXPECT_EQ(zuv::health::tolerated_failures(factory, 0), 4u);
  // A factory device shows about 17 in such a window; tolerated. Four times the most a healthy
  // source shows are not.
  const zuv_status status = healthy_status();
  const auto judged = [&](const zuv_config& config, int32_t grown) {
    return judged_alone(config, failures(1000, 0, 0), failures(1000 + grown, 0, 0), status, 4u << 20);
  };
  EXPECT_EQ(judged(factory, 0).verdict, state::healthy);
  EXPECT_EQ(judged(factory, 17).verdict, state::healthy);
  EXPECT_EQ(judged(factory, 79).verdict, state::healthy);
  const auto too_many = judged(factory, 80);
  EXPECT_EQ(too_many.verdict, state::unhealthy);
  EXPECT_EQ(too_many.reason,
            "80 health test failures over the device's last 4194304 bytes, more than a healthy source shows (79)");
  EXPECT_EQ(too_many.failures.repetition_count, 80u);
  // With generate_on_error on the failing blocks were delivered: not one is tolerated.
  const auto delivered = judged(config_of(0, 4, 64, true), 1);
  EXPECT_EQ(delivered.verdict, state::unhealthy);
  EXPECT_EQ(delivered.reason, "1 health test failure(s) delivered (generate_on_error is on)");
}

TEST(health_rules, the_status_says_what_is_wrong_now) {
  const struct {
    const char* name;
    void (*set)(zuv_status&);
    state verdict;
    const char* reason;
  } cases[] = {
      {"healthy", [](zuv_status&) {}, state::healthy, ""},
      {"starting", [](zuv_status& s) { s.startup_test_in_progress = 1; }, state::starting,
       "start-up test in progress"},
      {"not initialized", [](zuv_status& s) { s.initialized = 0; }, state::unhealthy, "not initialized"},
      {"voltage", [](zuv_status& s) { s.voltage_low = 1; }, state::unhealthy, "voltage low"},
      {"two tests", [](zuv_status& s) { s.repetition_count = s.bitcount = 1; }, state::unhealthy,
       "repetition count test failing, bit count test failing"},
      {"failing while starting",
       [](zuv_status& s) { s.startup_test_in_progress = s.adaptive_proportion = 1; }, state::unhealthy,
       "adaptive proportion test failing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zuv_status status = healthy_status();
    c.set(status);
    const auto judged = zuv::health::judge_status(status);
    EXPECT_EQ(judged.verdict, c.verdict);
    EXPECT_EQ(judged.reason, c.reason);
    // A window after which the device reports any of these is not good.
    const auto window = judged_alone(config_of(0, 4, 64), {}, {}, status, 1024);
    EXPECT_EQ(window.verdict == state::healthy, c.verdict == state::healthy);
  }
}

TEST(health_rules, generate_on_error_is_refused_for_crediting) {
  EXPECT_EQ(zuv::health::refusal_to_credit(config_of(0, 4, 64)), "");
  EXPECT_NE(zuv::health::refusal_to_credit(config_of(0, 4, 64, true)), "");
}

TEST(health_rules, the_emulated_device_is_known_by_its_name) {
  for (const char* name : {"emu", "emu:seed=1"}) EXPECT_TRUE(zuv::health::names_emulated_device(name)) << name;
  for (const char* name : {"/dev/emu", "emulator:5000", "tcp:emu:5000", ""}) {
    EXPECT_FALSE(zuv::health::names_emulated_device(name)) << name;
  }
}

}  // namespace
