// zuv-cli against a device that misbehaves on the operation an action needs, over each link: the
// action fails with its error line, nothing the device did not validly send reaches a file, an
// existing output file keeps its bytes, and the run ends (a hang is killed and fails the test).
#include "tests/e2e/hostile_device.h"

#include <memory>
#include <tuple>

#include "device/zuv.h"
#include "protocol/frame.h"
#include "tests/e2e/e2e_support.h"

namespace {

using zuv::wire_op;

struct action {
  const char* name;
  wire_op needs;                        // the operation whose answer the action depends on
  std::vector<std::string> arguments;  // "{out}", "{in}" and "{image}" stand for scratch files
  const char* error;                    // how its error line begins; none for the self-test
  size_t largest_payload;               // of a frame of the awaited answer, over a byte stream
};

const action actions[] = {
    {"open", wire_op::hello, {"-s"}, "ERROR: initializing QRNG device", 4},
    {"status", wire_op::get_status, {"-s"}, "ERROR: Reading QRNG status", sizeof(zuv_status)},
    {"info", wire_op::get_info, {"-f"}, "ERROR: Reading QRNG info", sizeof(zuv_info)},
    {"config_change",
     wire_op::get_config,
     {"-g", "-G", "1"},
     "ERROR: Reading QRNG config",
     sizeof(zuv_config)},
    {"statistics", wire_op::get_statistics, {"-t"}, "ERROR: Reading QRNG statistics", sizeof(zuv_statistics)},
    {"one_shot", wire_op::start, {"-r", "3000", "-o", "{out}"}, "ERROR: Reading data", 3000},
    {"continuous",
     wire_op::read_continuous,
     {"--start", "-r", "100000", "--stop", "-o", "{out}"},
     "ERROR: Reading data",
     4 + zuv::data_chunk_size},
    {"hash_test", wire_op::hash_test_digest, {"--hash-test", "{in}"}, "ERROR: HASH TEST", 32},
    {"update", wire_op::update_chunk, {"-U", "{image}"}, "ERROR Update", sizeof(zuv_update_status)},
    {"self_test", wire_op::get_status, {"--test"}, nullptr, sizeof(zuv_status)},
};

const struct {
  misbehaviour how;
  const char* name;
} misbehaviours[] = {
    {misbehaviour::refusal_of_zero, "refusal_of_zero"},
    {misbehaviour::empty_answer, "empty_answer"},
    {misbehaviour::wrong_size, "wrong_size"},
    {misbehaviour::stale_frames, "stale_frames"},
    {misbehaviour::zero_flood, "zero_flood"},
    {misbehaviour::garbage_flood, "garbage_flood"},
    {misbehaviour::trickle, "trickle"},
    {misbehaviour::empty_pieces, "empty_pieces"},
    {misbehaviour::overlapping_pieces, "overlapping_pieces"},
    {misbehaviour::endless_frame, "endless_frame"},
    {misbehaviour::unchecked_frames, "unchecked_frames"},
};

const struct {
  hostile_link kind;
  const char* name;
} links[] = {{hostile_link::tcp, "tcp"}, {hostile_link::pty, "pty"}, {hostile_link::udp, "udp"}};

// Far beyond any honest run (a few timeouts of 200 ms), short of holding the suite.
constexpr int hang_limit_ms = 30000;
constexpr double timeout_seconds = 0.2;
// The longest timeout a run is made again with when the honest steps before the misbehaving
// operation did not get through the shorter one.
constexpr double longest_timeout_seconds = 6.4;
// What starting the tool and the actions before the failing one may add to a bound.
constexpr double slack_seconds = 5;

// The longest a device can hold the host with frames of the awaited answer that never check:
// over a byte stream, a timeout after each step a frame of the largest size may grow by, and one
// more; over datagrams, where part of a frame is no progress, one timeout for each sending.
double worst_case_seconds(hostile_link kind, size_t largest_payload, double timeout) {
  if (kind == hostile_link::udp) return 4 * timeout;
  const size_t largest_frame =
      zuv::cobs_max_encoded(zuv::frame_header_size + largest_payload + zuv::frame_check_size);
  return static_cast<double>(largest_frame / 1024 + 1) * timeout;
}

using hostile_case = std::tuple<size_t, size_t, size_t>;  // link, misbehaviour, action

class hostile : public e2e, public testing::WithParamInterface<hostile_case> {};

TEST_P(hostile, the_action_fails_and_no_invented_byte_is_kept) {
  const auto& [link_index, how_index, action_index] = GetParam();
  const action& act = actions[action_index];
  const misbehaviour how = misbehaviours[how_index].how;
  // An empty answer is the whole answer of a greeting: nothing is missing from it.
  if (act.needs == wire_op::hello && how == misbehaviour::empty_answer) GTEST_SKIP() << "a valid greeting";

  const std::string out = path("out.bin");
  const std::string earlier = "bytes the file held before the run\n";
  std::ofstream(out, std::ios::binary) << earlier;
  const std::string in = make_file("in.bin", 3000);
  const std::string image = make_file("image.bin", 2500);

  // A short timeout keeps the cases that wait one out quick. On a machine too busy to get the
  // honest steps before the misbehaving operation through it, the run never reached what this
  // tests: it is made again against a fresh device with the timeout doubled.
  std::unique_ptr<hostile_device> device;
  process_result run{};
  double timeout = timeout_seconds;
  for (;; timeout *= 2) {
    device = std::make_unique<hostile_device>(links[link_index].kind, act.needs, how);
    std::vector<std::string> arguments = device->tool_arguments();
    arguments.insert(arguments.end(), {"--timeout", std::to_string(static_cast<int>(timeout * 1000))});
    for (std::string argument : act.arguments) {
      if (argument == "{out}") argument = out;
      if (argument == "{in}") argument = in;
      if (argument == "{image}") argument = image;
      arguments.push_back(argument);
    }
    run = run_process(ZUV_CLI_PATH, arguments, hang_limit_ms);
    ASSERT_NE(run.status, 128 + 9) << "the tool hung and was killed; output:\n" << run.output;
    ASSERT_EQ(contents(out), earlier) << "the output file changed";
    if (device->received(act.needs) || timeout >= longest_timeout_seconds) break;
  }
  RecordProperty("seconds", std::to_string(run.seconds));
  RecordProperty("timeout", std::to_string(timeout));
  ASSERT_TRUE(device->received(act.needs)) << "the tool never asked for the operation; output:\n" << run.output;
  if (how == misbehaviour::endless_frame || how == misbehaviour::unchecked_frames) {
    // These would hold a host that counted every growing frame as progress for ever.
    EXPECT_LT(run.seconds, worst_case_seconds(links[link_index].kind, act.largest_payload, timeout) + slack_seconds);
  }

  const std::vector<std::string> lines = lines_of(run.output);
  ASSERT_FALSE(lines.empty());
  if (act.error != nullptr) {
    EXPECT_EQ(run.status, 1) << run.output;
    // The failing action's error line ends the run.
    EXPECT_TRUE(lines.back().starts_with(act.error)) << run.output;
  } else {
    // The self-test's results leave the exit status alone; its report names the failures.
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(" FAIL : Test \"Get status\""), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Passed 20/20"), std::string::npos) << run.output;
  }
  EXPECT_EQ(contents(out), earlier) << "the output file changed";
  if (act.needs == wire_op::get_config) {
    EXPECT_FALSE(device->received(wire_op::set_config)) << "a configuration that never arrived was written back";
  }
}

std::string case_name(const testing::TestParamInfo<hostile_case>& info) {
  const auto& [link_index, how_index, action_index] = info.param;
  return std::string(links[link_index].name) + "_" + misbehaviours[how_index].name + "_" + actions[action_index].name;
}

INSTANTIATE_TEST_SUITE_P(every_link_misbehaviour_and_action, hostile,
                         testing::Combine(testing::Range<size_t>(0, std::size(links)),
                                          testing::Range<size_t>(0, std::size(misbehaviours)),
                                          testing::Range<size_t>(0, std::size(actions))),
                         case_name);

// A device whose stream keeps moving, one valid byte a frame just within the default timeout,
// holds a 48-byte read only until the call's overall deadline, the timeout and the bytes at the
// slowest rate a call is granted (0.61 s), not for the whole trickle (48 frames, 21.6 s).
class valid_trickle : public e2e, public testing::WithParamInterface<size_t> {};

TEST_P(valid_trickle, a_read_ends_at_its_deadline_not_with_the_trickle) {
  const std::string out = path("out.bin");
  hostile_device device(links[GetParam()].kind, wire_op::read_continuous, misbehaviour::valid_trickle);
  std::vector<std::string> arguments = device.tool_arguments();
  arguments.insert(arguments.end(), {"--start", "-r", "48", "--stop", "-o", out});
  const process_result run = run_process(ZUV_CLI_PATH, arguments, hang_limit_ms);
  ASSERT_NE(run.status, 128 + 9) << "the tool hung and was killed; output:\n" << run.output;
  EXPECT_EQ(run.status, 1) << run.output;
  const std::vector<std::string> lines = lines_of(run.output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ERROR: Reading data, return=-4") << run.output;
  EXPECT_LT(run.seconds, 0.5 + (4 + 48) / 480.0 + slack_seconds);
  EXPECT_FALSE(std::filesystem::exists(out)) << "bytes of a failed read were kept";
}

// Over datagrams every piece carries 1024 bytes: there is no trickle of single bytes to send.
INSTANTIATE_TEST_SUITE_P(over_byte_streams, valid_trickle, testing::Values<size_t>(0, 1),
                         [](const testing::TestParamInfo<size_t>& info) { return links[info.param].name; });

}  // namespace
