/*
 * Runs the self-test's cases and its whole report against a scripted fake of the device library. A
 * test queues results and statuses in fake_zuv::scripted(), runs one case directly or the full run
 * through run_self_test or the tool, then checks the returned code, the printed text or the
 * recorded calls. An operation with no result queued succeeds, so a script lists a failure
 * together with the successes that must come before it. Scripts and recorded calls stay until
 * fake_zuv::reset(), which a test calls before a new scenario. The cases reach the device through
 * test_context, which the fixture points at its own context.
 */
#include <cstring>

#include "selftest/cases.h"
#include "selftest/runner.h"
#include "selftest/test_table.h"
#include "tests/unit/tool/tool_fixture.h"

namespace {

using fake_zuv::op;
using strings = std::vector<std::string>;

zuv_status ready(int32_t bytes, bool startup_running = false) {
  zuv_status s{};
  s.initialized = 1;
  s.startup_test_in_progress = startup_running ? 1 : 0;
  s.ready_bytes = bytes;
  return s;
}

class self_test : public tool_test {
 protected:
  void SetUp() override {
    tool_test::SetUp();
    clear_test_records();
    test_context = &context;
  }
  // Puts back the limit that wait_for_startup shortens to 30 ms, so that later tests do not run
  // with it.
  void TearDown() override { startup_wait_limit = std::chrono::milliseconds(10000); }

  // Capturing starts before the case runs, and its return code goes out through `result` because
  // the text is the return value.
  static std::string captured(int32_t (*test_function)(), int32_t& result) {
    stdout_capture capture;
    result = test_function();
    return capture.finish();
  }

  zuv_context context{};
};

// A device that passes every case: enough ready bytes, refusals where they are due.
void script_passing_device() {
  fake_zuv::script& s = fake_zuv::scripted();
  // The last status queued goes on answering, so this one serves the whole run. 4096 covers the
  // largest one-shot size, 1024.
  s.statuses = {ready(4096)};
  // Status queries of rows 1, 4, 5, 6, 7 (11), 8, 9 and 10 succeed; row 17's is refused.
  s.results[op::get_status] = std::deque<int32_t>(18, 0);
  // Seven rows with one query and row 7 with eleven make the 18 successes before this refusal. A
  // case that gains or loses a query moves the refusal to another row.
  s.results[op::get_status].push_back(-6);
  // One-shot requests of row 7 (11) succeed, row 8's is refused.
  s.results[op::start] = std::deque<int32_t>(11, 0);
  s.results[op::start].push_back(-6);
  // Row 19 writes the changed configuration and then the old one; row 20's write is the one to be
  // refused.
  s.results[op::set_config] = {0, 0, -6};
  s.info.core_version = 0x20103;
  s.info.fw_version = 0xABCDEF12;
  std::memcpy(s.info.hw_info, "unit test HW", 12);
  s.version = 0x00010002;
}

// In the order of the test table and spelled exactly as printed, trailing spaces included, since
// the report is compared whole.
const char* const row_names[] = {
    "Get status", "Get info", "Get statistics", "Reset", "Get status after reset", "Wait Startup test",
    "One shot: 1B to 1kB", "One shot: NACK ", "One shot: all available ", "2nd Reset",
    "Continuous Mode - Start and stop", "Continuous Mode - Start, Read 1MB and Stop", "Continuous Mode - Start",
    "Continuous Mode - Read 1kB", "Continuous Mode - Read 1MB", "Continuous Mode - Stop",
    "Continuous Mode - Start, NACK, stop", "Get configuration", "Set configuration - ok",
    "Set configuration - NACK"};

TEST_F(self_test, full_report_of_a_passing_device) {
  script_passing_device();
  stdout_capture capture;
  run_self_test(&context);
  const std::string output = capture.finish();

  std::string expected;
  for (int i = 0; i < 20; ++i) {
    // Rows that expect a refusal show 0 too: the case turns the expected -6 into success.
    expected += "Executing test " + std::to_string(i + 1) + " of 20 ...\r 0 : Test \"" + row_names[i] + "\"\n";
  }
  expected +=
      "## TEST Environment:\n QRNG FW version: ABCDEF12\n QRNG core version: 00020103\n"
      " QRNG HW: unit test HW\n ZUV lib version: 00010002\n## TEST RESULTS:\n";
  for (const char* name : row_names) expected += std::string(" PASS : Test \"") + name + "\"\n";
  expected += "Passed 20/20\n";
  EXPECT_EQ(output, expected);
  for (const fake_zuv::call& c : fake_zuv::calls()) {
    // The version call is left out of the check; the others must carry the fixture's context.
    if (c.operation != op::version) EXPECT_EQ(c.context, &context);
  }
}

TEST_F(self_test, failed_info_shows_in_progress_report_and_empty_environment) {
  script_passing_device();
  fake_zuv::scripted().results[op::get_info] = {-6};
  stdout_capture capture;
  run_self_test(&context);
  const std::string output = capture.finish();
  EXPECT_NE(output.find("Executing test 2 of 20 ...\r-6 : Test \"Get info\"\n"), std::string::npos);
  // Only the first get_info was scripted to fail. Zeros here mean the report uses what that row
  // obtained and does not ask the device again.
  EXPECT_NE(output.find(" QRNG FW version: 00000000\n QRNG core version: 00000000\n QRNG HW: \n"),
            std::string::npos);
  EXPECT_NE(output.find(" FAIL : Test \"Get info\"\n"), std::string::npos);
  EXPECT_TRUE(output.ends_with("Passed 19/20\n"));
  // The table counts from 0, so index 1 is the row printed as test 2.
  EXPECT_EQ(test_table[1].result, -6);
}

TEST_F(self_test, hw_text_stops_at_24_characters) {
  script_passing_device();
  // No terminating zero is written after the 24 characters, so the printing has to stop by count.
  std::memset(fake_zuv::scripted().info.hw_info, 'W', 24);
  stdout_capture capture;
  run_self_test(&context);
  EXPECT_NE(capture.finish().find(" QRNG HW: " + std::string(24, 'W') + "\n ZUV lib"), std::string::npos);
}

TEST_F(self_test, a_failing_self_test_still_ends_the_run_with_status_zero) {
  // More refusals than the run has status queries, so none of them succeeds.
  fake_zuv::scripted().results[op::get_status] = std::deque<int32_t>(100, -6);
  const tool_run run = run_tool({"-d", "emu", "--test"});
  // The exit status does not tell whether cases failed; the "Passed" line does.
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("Passed "), std::string::npos);
  EXPECT_EQ(fake_zuv::calls().back().operation, op::close);
}

TEST_F(self_test, reset_queries_status_first) {
  fake_zuv::scripted().results[op::get_status] = {-4};
  EXPECT_EQ(test_reset(), -4);
  EXPECT_EQ(sequence(), strings{"get_status"});
  fake_zuv::reset();
  fake_zuv::scripted().results[op::reset] = {-6};
  EXPECT_EQ(test_reset(), -6);
  EXPECT_EQ(sequence(), (strings{"get_status", "reset"}));
}

TEST_F(self_test, wait_for_startup) {
  // Two answers with the startup test running and one without: the case must return at the third
  // query.
  fake_zuv::scripted().statuses = {ready(0, true), ready(0, true), ready(0)};
  EXPECT_EQ(test_wait_startup(), 0);
  EXPECT_EQ(fake_zuv::calls().size(), 3u);

  fake_zuv::reset();
  fake_zuv::scripted().results[op::get_status] = {0, -7};
  fake_zuv::scripted().statuses = {ready(0, true)};
  EXPECT_EQ(test_wait_startup(), -7);

  fake_zuv::reset();
  // The startup test never ends here, so the case gives up at the limit with -1, after more than
  // one query.
  fake_zuv::scripted().statuses = {ready(0, true)};
  startup_wait_limit = std::chrono::milliseconds(30);
  EXPECT_EQ(test_wait_startup(), -1);
  EXPECT_GT(fake_zuv::calls().size(), 1u);
}

TEST_F(self_test, one_shot_sizes_retry_and_fail_lines) {
  // Size 1 needs a second query; size 16's request fails; every size is still requested.
  fake_zuv::scripted().statuses = {ready(0), ready(5), ready(5), ready(5), ready(2000)};
  fake_zuv::scripted().results[op::start] = {0, 0, 0, 0, -4};
  int32_t result = 0;
  const std::string output = captured(test_one_shot_sizes, result);
  EXPECT_EQ(output, "Retry for 1 size: 2\nFail for 16 size\n");
  EXPECT_EQ(result, -1);
  std::vector<int64_t> sizes;
  for (const fake_zuv::call& c : fake_zuv::calls()) {
    if (c.operation == op::start) sizes.push_back(c.second);
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}));
  EXPECT_EQ(fake_zuv::calls().size(), 12u + 11u);  // 12 status queries, 11 requests

  fake_zuv::reset();
  fake_zuv::scripted().statuses = {ready(512)};
  const std::string short_pool = captured(test_one_shot_sizes, result);
  EXPECT_EQ(short_pool, "Retry for 1024 size: 11\n");
  EXPECT_EQ(result, 0);
  // Sizes 1 to 512 take one query each, 10 in all. 1024 is never covered by 512 ready bytes: it is
  // queried 11 times, then requested anyway, which makes the 11 requests complete.
  EXPECT_EQ(fake_zuv::calls().size(), 10u + 11u + 11u);
}

TEST_F(self_test, one_shot_refusal_and_all_available) {
  // Pairs of the device's answer and the case's result: -6 alone passes, while success or another
  // error gives -1.
  const std::pair<int32_t, int32_t> nack_cases[] = {{-6, 0}, {0, -1}, {-4, -1}};
  for (const auto& [answer, expected] : nack_cases) {
    fake_zuv::reset();
    fake_zuv::scripted().results[op::start] = {answer};
    EXPECT_EQ(test_one_shot_nack(), expected);
    ASSERT_EQ(sequence(), (strings{"get_status", "start"}));
    EXPECT_EQ(fake_zuv::calls()[1].second, 0);
  }

  fake_zuv::reset();
  fake_zuv::scripted().statuses = {ready(70000)};
  fake_zuv::scripted().results[op::start] = {-8};
  EXPECT_EQ(test_one_shot_all_available(), -8);
  // 70000 ready bytes become a request for 4464, and the device's -8 comes back unchanged.
  EXPECT_EQ(fake_zuv::calls()[1].second, 70000 - 65536);

  fake_zuv::reset();
  fake_zuv::scripted().statuses = {ready(0)};
  fake_zuv::scripted().results[op::start] = {-6};
  EXPECT_EQ(test_one_shot_all_available(), -6);
  EXPECT_EQ(fake_zuv::calls()[1].second, 0);
}

TEST_F(self_test, continuous_cases_pass_on_the_first_failure) {
  fake_zuv::scripted().results[op::read_continuous] = {-4};
  EXPECT_EQ(test_continuous_start_read_stop(), -4);
  // A failed read ends the case at once, without a stop; likewise a failed start below.
  EXPECT_EQ(sequence(), (strings{"start", "read_continuous"}));
  EXPECT_EQ(fake_zuv::calls()[1].second, 0x100000);

  fake_zuv::reset();
  fake_zuv::scripted().results[op::start] = {-6};
  EXPECT_EQ(test_continuous_start_stop(), -6);
  EXPECT_EQ(sequence(), strings{"start"});
}

TEST_F(self_test, continuous_refusal_case) {
  struct refusal_case {
    std::deque<int32_t> status_results;
    std::deque<int32_t> stop_results;
    int32_t expected;
    strings calls;
  };
  // Any refused status query passes, -4 as well as -6, and a failing stop does not change that. A
  // status query that succeeds ends the case with -1 before the second read and the stop.
  const refusal_case cases[] = {
      {{-6}, {}, 0, {"start", "read_continuous", "get_status", "read_continuous", "stop"}},
      {{-4}, {-7}, 0, {"start", "read_continuous", "get_status", "read_continuous", "stop"}},
      {{0}, {}, -1, {"start", "read_continuous", "get_status"}},
  };
  for (const refusal_case& c : cases) {
    fake_zuv::reset();
    fake_zuv::scripted().results[op::get_status] = c.status_results;
    fake_zuv::scripted().results[op::stop] = c.stop_results;
    EXPECT_EQ(test_continuous_nack(), c.expected);
    EXPECT_EQ(sequence(), c.calls);
  }
}

TEST_F(self_test, set_configuration_round_trip) {
  zuv_config& device = fake_zuv::scripted().config;
  device.n_lsbits = 4;
  device.block_size = 448;
  device.generate_on_error = 1;
  EXPECT_EQ(test_set_config_ok(), 0);
  // Read, write with generate_on_error flipped from 1 to 0, read back to compare, write the old
  // values, read back again.
  EXPECT_EQ(sequence(), (strings{"get_config", "set_config", "get_config", "set_config", "get_config"}));
  zuv_config first_written;
  std::memcpy(&first_written, fake_zuv::calls()[1].bytes.data(), sizeof first_written);
  EXPECT_EQ(+first_written.generate_on_error, 0);
  EXPECT_EQ(+first_written.block_size, 448);
  EXPECT_EQ(+device.generate_on_error, 1);

  fake_zuv::reset();
  // The write reports success but changes nothing, so the comparison after the first read back
  // fails and nothing is restored.
  fake_zuv::scripted().set_config_stores = false;
  EXPECT_EQ(test_set_config_ok(), -1);
  EXPECT_EQ(sequence(), (strings{"get_config", "set_config", "get_config"}));
}

TEST_F(self_test, all_zero_configuration_must_be_refused) {
  // Stricter than the continuous refusal case: -4 does not count as the refusal, only -6 does.
  const std::pair<int32_t, int32_t> cases[] = {{-6, 0}, {0, -1}, {-4, -1}};
  for (const auto& [answer, expected] : cases) {
    fake_zuv::reset();
    fake_zuv::scripted().results[op::set_config] = {answer};
    EXPECT_EQ(test_set_config_nack(), expected);
    ASSERT_EQ(fake_zuv::calls().size(), 1u);
    EXPECT_EQ(fake_zuv::calls()[0].bytes, std::vector<uint8_t>(12, 0));
  }
}

}  // namespace
