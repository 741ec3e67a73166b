// zuv-cli against zuv-emulator over a pseudo-terminal, loopback TCP and loopback UDP (also with a
// share of the datagrams lost each way).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/emulator_daemon.h"

namespace {

// Far above every timeout these tests set (4 tries of 1 s at most): only a wait that ignores the
// timeout reaches it, however slow the machine.
constexpr double hang_seconds = 20.0;

class link_e2e : public e2e, public testing::WithParamInterface<transport> {};

TEST_P(link_e2e, every_action_over_the_link_with_state_kept_between_runs) {
  emulator_daemon daemon(GetParam(), root.string(), "startup_ms=20");

  process_result run = daemon.run({"-s", "-f", "-g", "-t", "-v"});
  EXPECT_EQ(run.status, 0);
  for (const char* header : {"## QRNG STATUS:", "## QRNG INFO:", "## QRNG CONFIGURATION:", "## QRNG STATISTICS:"}) {
    EXPECT_NE(run.output.find(header), std::string::npos) << header;
  }

  EXPECT_EQ(daemon.run({"-K", "1000"}).status, 0);
  EXPECT_NE(daemon.run({"-g", "-v"}).output.find(" block_size:             1000\n"), std::string::npos);

  const std::string out = path("random.bin");
  run = daemon.run({"--start", "-r", "16777216", "--stop", "-o", out});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(contents(out).size(), 16777216u);

  const std::string input = make_file("input.bin", 100000);
  EXPECT_EQ(daemon.run({"--hash-test", input}).output, banner + sha256sum(input) + "\n");

  // Continuous mode left on by one run is read by the next and stopped by a third.
  EXPECT_EQ(daemon.run({"--start"}).status, 0);
  run = daemon.run({"-c", "-r", "5000", "-o", out});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(contents(out).size(), 5000u);
  EXPECT_EQ(daemon.run({"-s"}).output, banner + "ERROR: Reading QRNG status, return=-6\n");
  EXPECT_EQ(daemon.run({"--stop"}).status, 0);

  // A firmware update shows in the version that the next run's self-test reports.
  const std::string image = path("image.bin");
  std::ofstream(image, std::ios::binary) << std::string("\x78\x56\x34\x12", 4) << std::string(3000, 'F');
  EXPECT_EQ(daemon.run({"-U", image}).output, banner + "FW UPDATED!\n");
  run = daemon.run({"--test"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find(" QRNG FW version: 12345678\n"), std::string::npos);
  EXPECT_TRUE(run.output.ends_with("Passed 20/20\n")) << run.output;
}

TEST_P(link_e2e, garbage_before_every_answer_is_skipped) {
  emulator_daemon daemon(GetParam(), root.string(), "link_garbage=100,startup_ms=0");
  const process_result run = daemon.run({"-s", "-v", "-r", "100000"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(" ready_bytes:              4096\n"), std::string::npos);
}

TEST_P(link_e2e, a_stalled_device_fails_the_command_after_the_timeout) {
  // Long enough for the honest greeting on a busy machine; the stall outlasts any timeout.
  emulator_daemon daemon(GetParam(), root.string(), "link_stall=1");
  process_result run = daemon.run({"--timeout", "2000", "-x"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, banner + "ERROR: reset, return=-4\n");
  EXPECT_GE(run.seconds, 2.0);
  EXPECT_LT(run.seconds, hang_seconds);

  // A daemon that stops altogether: the greeting itself goes unanswered.
  std::filesystem::create_directory(root / "stopped");
  emulator_daemon stopped(GetParam(), path("stopped"), "");
  stopped.signal(SIGSTOP);
  std::vector<std::string> words = stopped.device_arguments();
  words.insert(words.end(), {"--timeout", "300", "-s"});
  run = zuv_cli(words);
  stopped.signal(SIGCONT);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.output.ends_with("return=-4\n")) << run.output;
  EXPECT_LT(run.seconds, hang_seconds);
}

TEST_P(link_e2e, a_device_killed_during_a_long_read_ends_the_tool) {
  emulator_daemon daemon(GetParam(), root.string(), "continuous=1,startup_ms=0");
  const std::string out = path("never.bin");
  std::vector<std::string> words = daemon.device_arguments();
  words.insert(words.end(), {"--timeout", "1000", "-c", "-r", "1073741824", "-o", out});
  background_process tool(ZUV_CLI_PATH, words);
  // Killed once the read is under way: the tool has read a mebibyte of the stream.
  while (bytes_read_by(tool.pid()) < (1 << 20) && tool.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  daemon.kill();
  const process_result run = tool.wait();
  EXPECT_EQ(run.status, 1);
  // A closed connection, or over UDP the device's port refusing the repeated request.
  const bool udp = GetParam() == transport::udp || GetParam() == transport::lossy_udp;
  EXPECT_TRUE(run.output.ends_with(udp ? "ERROR: Reading data, return=-11\n" : "ERROR: Reading data, return=-7\n"))
      << run.output;
  EXPECT_LT(run.seconds, hang_seconds);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_P(link_e2e, a_firmware_update_outlives_a_closed_standard_output) {
  if (GetParam() == transport::lossy_udp) GTEST_SKIP() << "thousands of chunks over a lossy link only add repeats";
  emulator_daemon daemon(GetParam(), root.string(), "startup_ms=0");
  // 3072 chunks: their progress lines (about 180 kB) overflow the pipe well after its reader
  // has gone, so the tool writes to a closed pipe in the middle of the transfer.
  const std::string image = path("image.bin");
  std::ofstream(image, std::ios::binary) << std::string("\x44\x33\x22\x11", 4) << std::string((3 << 20) - 4, 'F');
  std::string command = ZUV_CLI_PATH;
  for (const std::string& word : daemon.device_arguments()) command += " " + word;
  const process_result run = run_process("/bin/sh", {"-c", command + " -v -U " + image + " | head -n1"});
  EXPECT_EQ(run.output, banner.substr(0, banner.find('\n') + 1));
  EXPECT_NE(daemon.run({"-f", "-v"}).output.find(" FW version:   0x11223344\n"), std::string::npos)
      << "the update did not complete";
}

std::string transport_name(const testing::TestParamInfo<transport>& info) {
  static const char* const names[] = {"pty", "tcp", "udp", "udp_5_percent_lost"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(transports, link_e2e,
                         testing::Values(transport::serial, transport::tcp, transport::udp, transport::lossy_udp),
                         transport_name);

// A device that answers honestly at the pace of a slow serial line, in packets of 64: every action
// succeeds, although a large one-shot answer or a stream takes far longer than the timeout to
// cross the line. The timeout, 3 s, is still shorter than every large answer (a one-shot answer of
// 65535 bytes takes 5.7 s) but long enough that a loaded machine's pauses between two packets do
// not pass for silence, as they did at 500 ms. At 115200 baud (11,520 bytes a second) the
// self-test's 2 MiB of continuous reads alone would take three minutes; it crosses a 921600-baud
// line instead, where each of its 1 MiB reads still takes more than 10 s, and the 115200-baud
// stream of the continuous case covers the slowest pace.
constexpr uint32_t baud_115200 = 11520;
constexpr uint32_t baud_921600 = 92160;

struct slow_line_case {
  const char* name;
  transport kind;
  uint32_t line_rate;              // bytes a second
  std::vector<std::string> words;  // "{out}" and "{image}" stand for scratch files
  size_t paced_bytes;              // bytes the answers carry at least, so the run takes their time
  size_t out_size;                 // bytes the output file receives; 0 for none
  const char* output_end;          // how the output ends; empty for anything
};

const slow_line_case slow_line_cases[] = {
    {"pty_one_shot", transport::serial, baud_115200, {"-r", "65535", "-o", "{out}"}, 65535, 65535, ""},
    {"tcp_one_shot", transport::tcp, baud_115200, {"-r", "65535", "-o", "{out}"}, 65535, 65535, ""},
    {"pty_continuous",
     transport::serial,
     baud_115200,
     {"--start", "-r", "1048576", "--stop", "-o", "{out}"},
     1048576,
     1048576,
     ""},
    {"pty_update", transport::serial, baud_115200, {"-U", "{image}"}, 0, 0, "FW UPDATED!\n"},
    {"pty_self_test", transport::serial, baud_921600, {"--test"}, 2 * 1048576, 0, "Passed 20/20\n"},
};

void PrintTo(const slow_line_case& c, std::ostream* out) { *out << c.name; }

class slow_line : public e2e, public testing::WithParamInterface<slow_line_case> {};

TEST_P(slow_line, a_device_that_keeps_answering_is_not_taken_as_lost) {
  const slow_line_case& c = GetParam();
  emulator_daemon daemon(c.kind, root.string(), "link_rate=" + std::to_string(c.line_rate));
  const std::string out = path("out.bin");
  const std::string image = path("image.bin");
  std::ofstream(image, std::ios::binary) << std::string("\x78\x56\x34\x12", 4) << std::string(16380, 'F');
  std::vector<std::string> words = {"--timeout", "3000"};
  for (std::string word : c.words) words.push_back(word == "{out}" ? out : word == "{image}" ? image : word);
  const process_result run = daemon.run(words);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(run.output.ends_with(c.output_end)) << run.output;
  if (c.out_size > 0) EXPECT_EQ(contents(out).size(), c.out_size);
  // The line was as slow as set: the bytes took their time to cross it.
  EXPECT_GE(run.seconds, 0.9 * static_cast<double>(c.paced_bytes) / c.line_rate);
}

INSTANTIATE_TEST_SUITE_P(paced_lines, slow_line, testing::ValuesIn(slow_line_cases),
                         [](const testing::TestParamInfo<slow_line_case>& info) { return info.param.name; });

TEST_F(e2e, zuv_emulator_prints_its_usage_on_standard_output_only_when_asked) {
  const struct {
    std::vector<std::string> words;
    int status;
    bool asked;  // the listing on standard output; otherwise after an error, on standard error
  } cases[] = {
      {{"--help"}, 0, true},
      {{}, 2, false},
      {{"--tcp"}, 2, false},
      {{"--nosuch", "1"}, 2, false},
      {{"--tcp", "127.0.0.1:0", "--udp", "127.0.0.1:0"}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const process_result run = run_process(ZUV_EMULATOR_PATH, c.words, 30000);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE((c.asked ? run.output : run.errors).starts_with("Usage: zuv-emulator "))
        << run.output << run.errors;
    EXPECT_EQ(c.asked ? run.errors : run.output, "");
  }
  const process_result run =
      run_process(ZUV_EMULATOR_PATH, {"--tcp", "127.0.0.1:0", "--set", "nosuch=1"}, 30000);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, "zuv-emulator: unknown setting: nosuch\n");
}

TEST_F(e2e, open_failures_are_told_apart) {
  struct open_case {
    std::vector<std::string> words;
    std::string line;
  };
  const open_case cases[] = {
      {{"-d", path("no-such-tty")}, "ERROR: initializing QRNG device " + path("no-such-tty") + ", return=-9\n"},
      {{"-i", "tcpudp", "-d", "127.0.0.1:1"}, "ERROR: initializing QRNG device 127.0.0.1:1, return=-11\n"},
      {{"-i", "tcpudp", "-d", "udp:127.0.0.1:1"}, "ERROR: initializing QRNG device udp:127.0.0.1:1, return=-11\n"},
      // A network address under the serial interface (the default) is refused before anything opens.
      {{"-i", "serial", "-d", "tcp:127.0.0.1:1"}, "ERROR: initializing QRNG device tcp:127.0.0.1:1, return=-2\n"},
      {{"-d", "udp:127.0.0.1:1"}, "ERROR: initializing QRNG device udp:127.0.0.1:1, return=-2\n"},
  };
  for (const open_case& c : cases) {
    const process_result run = zuv_cli(c.words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner + c.line);
  }
}

// True once a client's IPv4 connection to loopback `port` is established (Linux's /proc/net/tcp:
// a socket whose remote port is `port`, in state 01), accepted by the server or still queued.
bool connected_to(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char remote_port[8];
  std::snprintf(remote_port, sizeof remote_port, ":%04X", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote.ends_with(remote_port) && state == "01") return true;
  }
  return false;
}

TEST_F(e2e, a_host_that_connects_as_the_last_one_hangs_up_is_served) {
  emulator_daemon daemon(transport::tcp, root.string(), "startup_ms=0");
  ASSERT_TRUE(daemon.serving());
  const std::string& address = daemon.address();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The first host holds the device; it hangs up and the next one connects while the daemon is
  // stopped, so that it finds both at once when it goes on.
  const int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  daemon.signal(SIGSTOP);
  close(first);
  std::vector<std::string> words = daemon.device_arguments();
  words.insert(words.end(), {"--timeout", "5000", "-v", "-s"});
  background_process next(ZUV_CLI_PATH, words);
  while (!connected_to(ntohs(to.sin_port)) && next.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  daemon.signal(SIGCONT);
  const process_result run = next.wait();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("## QRNG STATUS:"), std::string::npos) << run.output;
}

}  // namespace
