/*
 * Checks how a text of comma-separated key=value pairs becomes the emulator's settings. A key
 * named after a device operation stores a forced result for it, and the other keys set plain
 * fields or faults of the noise source. Each parse starts from the defaults, so nothing carries
 * over from an earlier text, and a rejected text comes with a message.
 */
#include <gtest/gtest.h>

#include "emulated/settings.h"

namespace {

using zuv::device_op;

TEST(emulator_settings, keys_set_fields_and_forced_results) {
  zuv::emulator_settings s;
  std::string error;
  ASSERT_TRUE(zuv::parse_emulator_settings(
      "get_status=-3,reset=-6,startup_ms=0,pool_size=100,fw_refusals=5,startup_stuck=1,update_chunk=7,"
      "continuous=1", s, error))
      << error;
  EXPECT_EQ(s.forced[size_t(device_op::get_status)], -3);
  EXPECT_EQ(s.forced[size_t(device_op::reset)], -6);
  // A forced result may be any number, not just 0 or an error code. An operation that was not
  // named has no value, which differs from a forced 0.
  EXPECT_EQ(s.forced[size_t(device_op::update_chunk)], 7);
  EXPECT_FALSE(s.forced[size_t(device_op::init)].has_value());
  EXPECT_EQ(s.startup_ms, 0u);
  EXPECT_EQ(s.pool_size, 100u);
  EXPECT_EQ(s.fw_refusals, 5u);
  EXPECT_TRUE(s.startup_stuck);
  EXPECT_TRUE(s.continuous);
  ASSERT_TRUE(zuv::parse_emulator_settings("", s, error));
  // Back from 0 to its default, although the same object was parsed into before.
  EXPECT_EQ(s.startup_ms, 50u);
}

TEST(emulator_settings, noise_source_keys_set_the_seed_the_tests_and_the_faults) {
  zuv::emulator_settings s;
  std::string error;
  ASSERT_TRUE(zuv::parse_emulator_settings(
      "seed=18446744073709551615,alpha=8,sample_rate=1000,stuck=4095,dead_bits=2,bias=250,voltage=high,"
      "led_drift=-50000,fault_at=1000000", s, error))
      << error;
  // 2^64 - 1, the largest seed; one more is among the rejected values below.
  EXPECT_EQ(s.seed, UINT64_MAX);
  EXPECT_EQ(s.alpha, 8u);
  EXPECT_EQ(s.sample_rate, 1000u);
  EXPECT_EQ(s.faults.stuck, 4095);
  EXPECT_EQ(s.faults.dead_bits, 2u);
  EXPECT_EQ(s.faults.bias_permille, 250u);
  EXPECT_EQ(s.faults.voltage, zuv::voltage_fault::high);
  EXPECT_EQ(s.faults.led_drift_ppm, -50000);
  EXPECT_EQ(s.faults.fault_at, 1000000u);
  ASSERT_TRUE(zuv::parse_emulator_settings("led_drift=+50000,voltage=undefined", s, error)) << error;
  // One leading plus sign is accepted; two are not.
  EXPECT_EQ(s.faults.led_drift_ppm, 50000);
  EXPECT_EQ(s.faults.voltage, zuv::voltage_fault::undefined);
  EXPECT_FALSE(s.seed.has_value());
  EXPECT_FALSE(s.faults.stuck.has_value());
  EXPECT_EQ(s.alpha, 20u);
}

// Several values lie just outside a limit whose inner side is accepted above: alpha 7 against 8,
// stuck 4096 against 4095. Others cover a number with trailing letters, a comma with nothing after
// it, a missing key, and a forced result too large for 32 bits.
TEST(emulator_settings, unknown_keys_and_malformed_values_are_rejected) {
  for (const char* text : {"nosuch=1", "init", "init=", "init=x", "init=3x", "startup_ms=-1", "pool_size=70000",
                           "startup_stuck=2", "continuous=yes", "get_status=-3,", "=5", "init=99999999999",
                           "alpha=7", "alpha=41", "sample_rate=0", "stuck=4096", "dead_bits=13", "bias=1001",
                           "voltage=medium", "led_drift=++5", "led_drift=2000000", "seed=-1", "seed=18446744073709551616",
                           "fault_at=x"}) {
    SCOPED_TRACE(text);
    zuv::emulator_settings s;
    std::string error;
    EXPECT_FALSE(zuv::parse_emulator_settings(text, s, error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
