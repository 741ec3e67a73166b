#include <gtest/gtest.h>

#include <cstring>

#include "device/zuv.h"

namespace {

// Sizes and offsets are checked at compile time in zuv.h; here the bit order of the flag bytes
// and the byte order of the fields, which only a layout in memory shows.
TEST(records, flag_bits_are_in_declared_order_from_the_lowest) {
  zuv_status status{};
  const uint8_t bits[] = {0x01, 0x02, 0x80};
  std::memcpy(&status, &bits[0], 1);
  EXPECT_EQ(+status.initialized, 1);
  std::memcpy(&status, &bits[1], 1);
  EXPECT_EQ(+status.startup_test_in_progress, 1);
  std::memcpy(&status, &bits[2], 1);
  EXPECT_EQ(status.adaptive_proportion, 1);
  EXPECT_EQ(+status.initialized, 0);

  zuv_config config{};
  config.generate_on_error = 1;
  config.startup_test = 1;
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&config)[5], 0x21);
}

TEST(records, multi_byte_fields_are_little_endian_at_their_offsets) {
  zuv_status status{};
  status.ready_bytes = 0x01020304;
  const uint8_t expected_status[] = {0, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(&status, expected_status, 5), 0);

  zuv_config config{};
  config.initial_level = 1.0f;  // 0x3F800000
  config.block_size = 0x0102;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&config);
  EXPECT_EQ(bytes[4], 0x3F);
  EXPECT_EQ(bytes[3], 0x80);
  EXPECT_EQ(bytes[8], 0x02);
  EXPECT_EQ(bytes[9], 0x01);
}

}  // namespace
