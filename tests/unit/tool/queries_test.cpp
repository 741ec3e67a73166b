/*
 * Checks the options that query the device and those that change its configuration, by the printed
 * reports, the exit status and the calls the fake recorded. A change is a read of the record, an
 * edit and a write back, so the fixture scripts a distinctive record for the read and helpers
 * decode the one that was sent. The tests also fix the order of the reports and require that a
 * failing call prints its line, closes the device and ends the run.
 */
#include <cstring>

#include "tests/unit/tool/tool_fixture.h"
#include "tool/cli.h"

namespace {

using fake_zuv::op;
using strings = std::vector<std::string>;

class queries : public tool_test {
 protected:
  // The base SetUp resets the fake, so it has to run first or it would wipe the record scripted
  // here.
  void SetUp() override {
    tool_test::SetUp();
    zuv_config& c = fake_zuv::scripted().config;
    c.postprocess = 1;
    c.initial_level = 40.0f;
    const uint8_t flags = 0xC0 | 0x15;  // device bits 6 and 7; startup, repetition, bit count
    // Byte 5 of the record holds the flags. Copying it whole sets all eight bits at once, the two
    // device bits included: 0xC0 | 0x15 is 0xD5.
    std::memcpy(reinterpret_cast<uint8_t*>(&c) + 5, &flags, 1);
    c.n_lsbits = 3;
    c.hash_input_size = 32;
    c.block_size = 448;
    c.autocalibration_target = 2000;
  }

  // Rebuilds the record from the bytes of the first set_config call, which must hold a full
  // record. Without such a call it marks the test as failed and returns a zeroed record, so the
  // caller's comparisons still run.
  static zuv_config sent_config() {
    for (const fake_zuv::call& c : fake_zuv::calls()) {
      if (c.operation == op::set_config) {
        zuv_config config;
        std::memcpy(&config, c.bytes.data(), sizeof config);
        return config;
      }
    }
    ADD_FAILURE() << "no set_config call";
    return {};
  }

  // Gives the flags as one raw byte, so the device bits are compared together with the switches.
  static uint8_t flag_byte(const zuv_config& c) { return reinterpret_cast<const uint8_t*>(&c)[5]; }
};

TEST_F(queries, one_changed_item_keeps_every_other_field_and_the_device_bits) {
  const tool_run run = run_tool({"-d", "emu", "-K", "1000"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, banner);
  zuv_config expected{};
  expected.postprocess = 1;
  expected.initial_level = 40.0f;
  const uint8_t flags = 0xC0 | 0x15;
  std::memcpy(reinterpret_cast<uint8_t*>(&expected) + 5, &flags, 1);
  expected.n_lsbits = 3;
  expected.hash_input_size = 32;
  // The only difference from the record in SetUp, where block_size is 448.
  expected.block_size = 1000;
  expected.autocalibration_target = 2000;
  const zuv_config sent = sent_config();
  // A bytewise comparison of the whole record also catches changes in bits that no named check
  // would look at.
  EXPECT_EQ(std::memcmp(&sent, &expected, sizeof sent), 0);
}

TEST_F(queries, all_twelve_items_come_from_the_command_line_but_bits_six_and_seven) {
  // Each switch is given the opposite of its value in SetUp: -S, -R and -B go from 1 to 0 and -A,
  // -D and -G from 0 to 1. That turns the low six bits from 0x15 into 0x2A while 0xC0 must stay.
  run_tool({"-d", "emu", "-P", "2", "-L", "99.5", "-S", "0", "-A", "1", "-R", "0", "-D", "1", "-B", "0",
            "-G", "1", "-N", "7", "-H", "16", "-K", "512", "-T", "3000"});
  const zuv_config sent = sent_config();
  // Unary plus yields a promoted temporary, so gtest binds its reference to a copy instead of the
  // field and prints a byte-wide value as a number, not a character.
  EXPECT_EQ(+sent.postprocess, 2);
  EXPECT_FLOAT_EQ(sent.initial_level, 99.5f);
  EXPECT_EQ(flag_byte(sent), 0xC0 | 0x2A);
  EXPECT_EQ(+sent.n_lsbits, 7);
  EXPECT_EQ(+sent.hash_input_size, 16);
  EXPECT_EQ(+sent.block_size, 512);
  EXPECT_EQ(+sent.autocalibration_target, 3000);
}

TEST_F(queries, verbose_change_prints_the_record_read_then_the_record_sent) {
  const tool_run run = run_tool({"-d", "emu", "-v", "-S", "0"});
  const std::string before =
      " postprocess:            1\n inital_level:           40.00\n startup_test:           1\n"
      " auto_calibration:       0\n repetition_count:       1\n adaptive_proportion:    0\n"
      " bit_count:              1\n generate_on_error:      0\n n_lsbits:               3\n"
      " hash_input_size:        32\n block_size:             448\n autocalibration_target: 2000\n";
  std::string after = before;
  // The 25 characters are the label, its padding and the digit. This line alone may differ between
  // the two reports.
  after.replace(after.find("startup_test:           1"), 25, "startup_test:           0");
  EXPECT_EQ(run.output, banner + "\nInitialize ZUV\n\n## QRNG CONFIGURATION:\n" + before +
                            "\n## NEW QRNG CONFIGURATION:\n" + after);
  // Items are numbered from 0 in the order they are printed, so startup_test, the third, is bit 2
  // and the mask is 4 with no other item marked.
  EXPECT_EQ(cli_state.config_change_mask, 1u << 2);
}

TEST_F(queries, get_config_alone_reads_once_and_writes_nothing) {
  run_tool({"-d", "emu", "-g"});
  EXPECT_EQ(sequence(), (strings{"init", "get_config", "close"}));
}

TEST_F(queries, verbose_queries_print_headers_and_reports_in_order) {
  // The options come in the reverse of the expected order, so the reports cannot simply be
  // following the command line.
  const tool_run run = run_tool({"-t", "-f", "-s", "-d", "emu", "-v"});
  const size_t status = run.output.find("\n## QRNG STATUS:\n Initialized:");
  const size_t info = run.output.find("\n## QRNG INFO:\n core version:");
  const size_t statistics = run.output.find("\n## QRNG STATISTICS:\n generated_bytes:");
  // These must stop the test: npos is the largest size_t, so a missing statistics header would
  // otherwise pass the last comparison.
  ASSERT_NE(status, std::string::npos);
  ASSERT_NE(info, std::string::npos);
  ASSERT_NE(statistics, std::string::npos);
  EXPECT_LT(status, info);
  EXPECT_LT(info, statistics);
}

TEST_F(queries, each_failure_prints_its_line_closes_and_stops) {
  struct failure_case {
    strings words;
    op failing;
    std::string line;
    strings calls;
  };
  // Each command line asks for something more after the failing step, and the call list must go
  // straight from that step to close. -K and -L reach get_config first because a change starts
  // from the record read.
  const failure_case cases[] = {
      {{"-s", "-f"}, op::get_status, "ERROR: Reading QRNG status, return=-6\n", {"init", "get_status", "close"}},
      {{"-f", "-g"}, op::get_info, "ERROR: Reading QRNG info, return=-6\n", {"init", "get_info", "close"}},
      {{"-K", "5", "-t"}, op::get_config, "ERROR: Reading QRNG config, return=-6\n",
       {"init", "get_config", "close"}},
      {{"-L", "150", "-t"}, op::set_config, "ERROR: Setting QRNG config, return=-6\n",
       {"init", "get_config", "set_config", "close"}},
      {{"-t", "--start"}, op::get_statistics, "ERROR: Reading QRNG statistics, return=-6\n",
       {"init", "get_statistics", "close"}},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.line);
    fake_zuv::reset();
    fake_zuv::scripted().results[c.failing] = {-6};
    strings words{"-d", "emu"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const tool_run run = run_tool(words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner + c.line);
    EXPECT_EQ(sequence(), c.calls);
  }
}

TEST_F(queries, failed_write_prints_no_new_configuration) {
  fake_zuv::scripted().results[op::set_config] = {-6};
  const tool_run run = run_tool({"-d", "emu", "-v", "-L", "150"});
  EXPECT_EQ(run.output.find("NEW QRNG CONFIGURATION"), std::string::npos);
  EXPECT_TRUE(run.output.ends_with("ERROR: Setting QRNG config, return=-6\n"));
  // The fake records the write it refuses, so the level can be read back here: the value 150 did
  // reach the device, and the failure is the device's answer.
  EXPECT_FLOAT_EQ(sent_config().initial_level, 150.0f);
}

}  // namespace
