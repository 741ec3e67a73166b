/*
 * Checks how the tool turns its words into settings and library calls. Help, bad options and a
 * missing device name end the run before the library is touched; otherwise init comes first, the
 * actions follow in a fixed order, and close ends a run whose init succeeded. Results are read
 * from the exit status, the printed text, the fake's call list and cli_state, which keeps the
 * values of the last run.
 */
#include "tool/cli.h"

#include <cstring>

#include "tests/unit/tool/tool_fixture.h"

namespace {

using fake_zuv::op;
using strings = std::vector<std::string>;

// The option list comes from the tool's own table, so a changed option needs no edit here; only
// the heading is fixed text. The capture has to exist before the table is printed.
std::string usage_text() {
  stdout_capture capture;
  option_print_usage(option_table, option_count, stdout);
  return "Usage: zuv-cli [OPTION]...\nzuv library Command line interface, options:\n\n" + capture.finish();
}

class cli : public tool_test {};

TEST_F(cli, usage_path_prints_listing_and_never_opens_the_device) {
  // Words are handled from left to right and the first one to end the run decides: -h before a bad
  // -i gives the usage, while interface_names_are_checked_exactly has the reverse order and gets
  // the error.
  const strings usage_requests[] = {
      {"-h"}, {"--help"}, {"--he"}, {"--nonsense"}, {"-q"}, {"-m", "5"}, {"-m"}, {"-s", "-h"},
      {"-d", "emu", "-h", "-i", "bad"}, {"--timeout"}, {"--max-read-size"}, {"-r"}, {"-K"},
      {"--interface"}, {"-d", "emu", "-L"},
  };
  for (const strings& words : usage_requests) {
    SCOPED_TRACE(testing::PrintToString(words));
    fake_zuv::reset();
    const tool_run run = run_tool(words);
    // Unknown options and missing values are answered like a request for help, so they exit with 0
    // too.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, banner + usage_text());
    EXPECT_TRUE(fake_zuv::calls().empty());
  }
}

TEST_F(cli, missing_device_name_fails_without_library_calls) {
  // A last -d without a value cancels the earlier emu and counts as no name, whereas a bare -r
  // leads to the usage text.
  for (const strings& words : {strings{}, strings{"-s", "-v"}, strings{"-d", "emu", "-d"}, strings{"x", "y"}}) {
    SCOPED_TRACE(testing::PrintToString(words));
    fake_zuv::reset();
    const tool_run run = run_tool(words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner + "Must provide a device name with -d|--device!\n");
    EXPECT_TRUE(fake_zuv::calls().empty());
  }
}

TEST_F(cli, interface_names_are_checked_exactly) {
  struct interface_case {
    strings words;
    int status;
    std::string output_after_banner;
    int interface_type;  // passed to init; -1 when init must not be called
  };
  // Interface names must match in full and in case, though the option itself may be shortened, as
  // in --int. A repeated -i takes the last value, and without one the type is 0, the same as
  // serial.
  const interface_case cases[] = {
      {{"-i", "SERIAL", "-d", "x"}, 1, "Invalid interface name SERIAL, use: serial | tcpudp\n", -1},
      {{"--interface="}, 1, "Invalid interface name , use: serial | tcpudp\n", -1},
      {{"-i", "serialx", "-h"}, 1, "Invalid interface name serialx, use: serial | tcpudp\n", -1},
      {{"-i", "tcp", "-d", "x"}, 1, "Invalid interface name tcp, use: serial | tcpudp\n", -1},
      {{"--int", "tcpudp", "-d", "emu"}, 0, "", 1},
      {{"-i", "serial", "-d", "emu"}, 0, "", 0},
      {{"-i", "tcpudp", "-i", "serial", "-d", "emu"}, 0, "", 0},
      {{"-d", "emu"}, 0, "", 0},
  };
  for (const interface_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    fake_zuv::reset();
    const tool_run run = run_tool(c.words);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, banner + c.output_after_banner);
    if (c.interface_type < 0) {
      EXPECT_TRUE(fake_zuv::calls().empty());
    } else {
      ASSERT_EQ(sequence(), (strings{"init", "close"}));
      EXPECT_EQ(fake_zuv::calls()[0].first, c.interface_type);
    }
  }
}

TEST_F(cli, init_gets_the_settings_and_a_failure_skips_close) {
  // The script causes the failure: the fake only records the device name and does not act on the
  // init=-3 in it.
  fake_zuv::scripted().results[op::init] = {-3};
  const tool_run run = run_tool({"-d", "emu:init=-3", "-v", "-s"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, banner + "\nInitialize ZUV\nERROR: initializing QRNG device emu:init=-3, return=-3\n");
  EXPECT_EQ(sequence(), strings{"init"});
  const fake_zuv::call& init = fake_zuv::calls()[0];
  EXPECT_EQ(init.device, "emu:init=-3");
  // No option set these three values, so they are the defaults.
  EXPECT_EQ(init.first, 0);
  EXPECT_EQ(init.second, 500);
  EXPECT_EQ(init.third, 1760);
}

TEST_F(cli, timeout_and_read_size_settings_reach_init_last_one_winning) {
  run_tool({"--timeout", "100", "--timeout=200", "--max-read-size", "64", "-d", "a", "-d", "b"});
  ASSERT_EQ(sequence(), (strings{"init", "close"}));
  EXPECT_EQ(fake_zuv::calls()[0].second, 200);
  EXPECT_EQ(fake_zuv::calls()[0].third, 64);
  EXPECT_EQ(fake_zuv::calls()[0].device, "b");
}

TEST_F(cli, every_call_gets_the_one_context_and_close_comes_once_on_every_path) {
  // A path per action: success, and a failure of each step.
  const std::pair<strings, op> paths[] = {
      {{"-s"}, op::get_status}, {{"-f"}, op::get_info}, {{"-g"}, op::get_config},
      {{"-t"}, op::get_statistics}, {{"--start"}, op::start}, {{"-c", "-r", "8"}, op::read_continuous},
      {{"--stop"}, op::stop}, {{"-x"}, op::reset},
  };
  for (const auto& [words, failing] : paths) {
    for (int32_t result : {0, -6}) {
      SCOPED_TRACE(testing::PrintToString(words) + " result " + std::to_string(result));
      fake_zuv::reset();
      fake_zuv::scripted().results[failing] = {result};
      strings all{"-d", "emu"};
      all.insert(all.end(), words.begin(), words.end());
      const tool_run run = run_tool(all);
      EXPECT_EQ(run.status, result == 0 ? 0 : 1);
      const auto& calls = fake_zuv::calls();
      // Even when the action returns -6, the list holds at least init, the action and close.
      ASSERT_GE(calls.size(), 3u);
      EXPECT_EQ(calls.back().operation, op::close);
      int closes = 0;
      for (const fake_zuv::call& c : calls) {
        closes += c.operation == op::close;
        EXPECT_EQ(c.context, &cli_state.context);
      }
      EXPECT_EQ(closes, 1);
    }
  }
}

TEST_F(cli, actions_run_in_fixed_order_whatever_the_option_order) {
  // -G takes two calls, as the configuration is read before it is written.
  const tool_run run = run_tool({"-x", "--stop", "-r", "4", "--start", "-t", "-G", "1", "-f", "-s", "-d", "emu"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(sequence(), (strings{"init", "get_status", "get_info", "get_config", "set_config", "get_statistics",
                                 "start", "read_continuous", "stop", "reset", "close"}));
}

TEST_F(cli, a_failing_status_read_leaves_later_actions_undone) {
  fake_zuv::scripted().results[op::get_status] = {-4};
  // -x stands first but would run last, so the failed status read prevents both it and -t.
  const tool_run run = run_tool({"-x", "-s", "-d", "emu", "-t"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, banner + "ERROR: Reading QRNG status, return=-4\n");
  EXPECT_EQ(sequence(), (strings{"init", "get_status", "close"}));
}

TEST_F(cli, numbers_convert_as_atoi_and_truncate_to_their_field) {
  run_tool({"-d", "emu", "-N", "300", "-P", "-1", "-K", "-1", "-T", "70000", "-H", "257", "-r", "abc",
            "-S", "1", "-S", "0", "-A", "yes", "-B", "2", "-L", "12.5"});
  EXPECT_EQ(cli_state.read_size, 0);
  // The unary plus turns 8-bit fields into int, so a failed check prints a number and not a
  // character. Values keep their low bits: 300 - 256 = 44, and -1 becomes 255 in 8 bits or 65535
  // in 16.
  EXPECT_EQ(+cli_state.pending_config.n_lsbits, 44);
  EXPECT_EQ(+cli_state.pending_config.postprocess, 255);
  EXPECT_EQ(+cli_state.pending_config.block_size, 65535);
  EXPECT_EQ(+cli_state.pending_config.autocalibration_target, 70000 - 65536);
  EXPECT_EQ(+cli_state.pending_config.hash_input_size, 1);
  EXPECT_EQ(+cli_state.pending_config.startup_test, 0);
  EXPECT_EQ(+cli_state.pending_config.auto_calibration, 0);
  EXPECT_EQ(+cli_state.pending_config.bit_count, 1);
  EXPECT_FLOAT_EQ(cli_state.pending_config.initial_level, 12.5f);
  // postprocess, led, startup, auto-calibration, bit count, n_lsbits, hash size, block size, target
  EXPECT_EQ(cli_state.config_change_mask, 0b1111'0100'1111u);
  EXPECT_EQ(sequence(), (strings{"init", "get_config", "set_config", "close"}));
}

TEST_F(cli, read_with_trailing_letters_reads_the_leading_number) {
  run_tool({"-d", "emu", "-r", "12abc"});
  ASSERT_EQ(sequence(), (strings{"init", "start", "close"}));
  EXPECT_EQ(fake_zuv::calls()[1].second, 12);
}

TEST_F(cli, stray_words_and_words_after_double_dash_are_ignored) {
  // A stray word does not stop the parsing but -- does, so -s runs while -f and -x do not.
  const tool_run run = run_tool({"stray", "-d", "emu", "-s", "--", "-f", "-x"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(sequence(), (strings{"init", "get_status", "close"}));
}

TEST_F(cli, run_cli_starts_from_defaults_each_time) {
  run_tool({"-d", "emu", "-s", "-v", "--timeout", "7"});
  fake_zuv::reset();
  // cli_state outlasts the first run, so a setting left over from it would show here as extra
  // output, a get_status call or a timeout of 7.
  const tool_run run = run_tool({"-d", "emu"});
  EXPECT_EQ(run.output, banner);
  ASSERT_EQ(sequence(), (strings{"init", "close"}));
  EXPECT_EQ(fake_zuv::calls()[0].second, 500);
}

}  // namespace
