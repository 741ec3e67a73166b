/*
 * Checks the exact text of the status, info, configuration and statistics reports on records
 * filled in by hand, with no device involved. The tests go through one helper that resets the
 * tool's global state, sets the verbose flag the printers depend on, and returns what reached
 * standard output while the report ran. The expected strings fix the padding, the order of the
 * lines and the number formats.
 */
#include "tool/reports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/unit/tool/tool_run.h"
#include "tool/cli.h"

namespace {

// Replaces cli_state as a whole, so nothing carries over from an earlier report, and leaves the
// new state in place. If the report throws, the capture's destructor is what restores standard
// output.
std::string printed(const std::function<void()>& report, bool verbose = true) {
  cli_state = cli_record{};
  cli_state.verbose = verbose ? 1 : 0;
  stdout_capture capture;
  report();
  return capture.finish();
}

TEST(reports, print_nothing_without_verbose) {
  const zuv_status status{};
  const zuv_info info{};
  const zuv_config config{};
  const zuv_statistics statistics{};
  EXPECT_EQ(printed([&] { print_status_report(&status); }, false), "");
  EXPECT_EQ(printed([&] { print_info_report(&info); }, false), "");
  EXPECT_EQ(printed([&] { print_config_report(&config); }, false), "");
  EXPECT_EQ(printed([&] { print_statistics_report(&statistics); }, false), "");
}

TEST(reports, status_flags_in_bit_order) {
  zuv_status status{};
  const uint8_t top_bit_only = 0x80;
  // Setting the byte directly ties each line to a bit position and not just to a field name: 0x80
  // may turn on only the eighth flag line.
  std::memcpy(&status, &top_bit_only, 1);
  // A negative value shows that the field is printed as signed.
  status.ready_bytes = -2;
  EXPECT_EQ(printed([&] { print_status_report(&status); }),
            " Initialized:              0\n"
            " startup_test_in_progress: 0\n"
            " voltage_low:              0\n"
            " voltage_high:             0\n"
            " voltage_undefined:        0\n"
            " bitcount:                 0\n"
            " repetition_count:         0\n"
            " adaptive_proportion:      1\n"
            " ready_bytes:              -2\n");
  // 0x23 is 32 + 2 + 1, so bits 0, 1 and 5 are set: the first, second and sixth flag lines.
  const uint8_t low_bits = 0x23;  // initialized, startup test, bitcount
  std::memcpy(&status, &low_bits, 1);
  const std::string text = printed([&] { print_status_report(&status); });
  EXPECT_NE(text.find(" Initialized:              1\n startup_test_in_progress: 1\n"), std::string::npos);
  EXPECT_NE(text.find(" bitcount:                 1\n repetition_count:         0\n"), std::string::npos);
}

TEST(reports, info_versions_and_texts) {
  zuv_info info{};
  EXPECT_EQ(printed([&] { print_info_report(&info); }),
            " core version: 0x0000\n FW version:   0x0000\n Serial:       \n HW info:      \n");
  // Versions are padded to four hex digits but not cut to them: 0xAB prints as 0x00AB, while
  // 0x12345 keeps all five.
  info.core_version = 0x12345;
  info.fw_version = 0xAB;
  // Filling both fields completely leaves no terminating zero in them, so the printer has to stop
  // by length, after 24 characters.
  std::memset(info.serial, 'S', sizeof info.serial);
  std::memset(info.hw_info, 'H', sizeof info.hw_info);
  EXPECT_EQ(printed([&] { print_info_report(&info); }),
            " core version: 0x12345\n FW version:   0x00AB\n Serial:       " + std::string(24, 'S') +
                "\n HW info:      " + std::string(24, 'H') + "\n");
}

TEST(reports, config_lines_hide_the_device_bits) {
  zuv_config config{};
  config.postprocess = 2;
  config.initial_level = 12.5f;
  // Bit 0 is the first switch line and bit 5 the last. Bits 6 and 7 are set too, yet must neither
  // get a line of their own nor disturb the others.
  const uint8_t flags = 0xC0 | 0x21;  // device bits 6 and 7, startup test, generate on error
  std::memcpy(reinterpret_cast<uint8_t*>(&config) + 5, &flags, 1);
  config.n_lsbits = 8;
  // Read as signed 8-bit and 16-bit numbers, 255 and 65535 would print as -1.
  config.hash_input_size = 255;
  config.block_size = 65535;
  config.autocalibration_target = 1000;
  EXPECT_EQ(printed([&] { print_config_report(&config); }),
            " postprocess:            2\n"
            " inital_level:           12.50\n"
            " startup_test:           1\n"
            " auto_calibration:       0\n"
            " repetition_count:       0\n"
            " adaptive_proportion:    0\n"
            " bit_count:              0\n"
            " generate_on_error:      1\n"
            " n_lsbits:               8\n"
            " hash_input_size:        255\n"
            " block_size:             65535\n"
            " autocalibration_target: 1000\n");
}

TEST(reports, statistics_in_full_width) {
  zuv_statistics statistics{};
  // Above 2^32 = 4294967296, so a count cut to 32 bits would print as 705032704.
  statistics.generated_bytes = 5000000000ULL;
  statistics.repetition_count_failures = 1;
  statistics.adaptive_proportion_failures = 2;
  // The failure counters are printed as signed; as an unsigned 32-bit number this would be
  // 4294967293.
  statistics.bitcount_failures = -3;
  statistics.speed = 4;
  statistics.sensif_average = 65535;
  statistics.ledctrl_level = 100.0f;
  EXPECT_EQ(printed([&] { print_statistics_report(&statistics); }),
            " generated_bytes:              5000000000\n"
            " repetition_count_failures:    1\n"
            " adaptive_proportion_failures: 2\n"
            " bitcount_failures:            -3\n"
            " speed:                        4\n"
            " sensif_average:               65535\n"
            " ledctrl_level:                100.00\n");
}

}  // namespace
