// The zuv provider loaded by OpenSSL's own programs, with the example openssl.cnf as their
// configuration: the device seeds their generators, and a device that cannot give healthy bytes
// makes them fail with the provider's reason.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <iostream>
#include <regex>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/feed_support.h"
#include "tests/e2e/test_certificates.h"
#include "tests/e2e/emulator_daemon.h"
#include "tests/e2e/fake_device.h"
#include "tests/e2e/hostile_device.h"

namespace {

/// zuv-feed serving a device's healthy bytes on a socket (--serve), its log (standard error) read
/// line by line; run through `runner` (a program and its words) when one is given.
class share_feed {
 public:
  share_feed(const std::string& device, const std::string& socket, std::vector<std::string> runner = {})
      : process_(start(device, socket, runner), runner) {
    wait_for("serving on " + socket);
    // Until the device is open the share knows no entropy per byte, and answers 0.
    wait_for("device .* open: ");
  }
  /// Waits for a log line matching `pattern` and returns it; "" with a failed expectation when none
  /// came within a minute or zuv-feed ended, and at once after such a failure.
  std::string wait_for(const std::string& pattern) {
    const std::regex wanted(pattern);
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         !missed_ && std::chrono::steady_clock::now() < deadline;) {
      const std::string line = process_.read_line(1000);
      if (line.empty() && !process_.running()) break;
      if (line.empty()) continue;
      log_ += line + "\n";
      if (std::regex_search(line, wanted)) return line;
    }
    missed_ = true;
    ADD_FAILURE() << "no log line of zuv-feed matching \"" << pattern << "\"; the log:\n" << log_;
    return "";
  }
  /// Ends zuv-feed; its exit status.
  int stop() {
    process_.signal(SIGTERM);
    const process_result end = process_.wait();
    log_ += end.output;
    return end.status;
  }
  const std::string& log() const { return log_; }

 private:
  // The program to start, with `runner` left holding its words.
  static std::string start(const std::string& device, const std::string& socket,
                           std::vector<std::string>& runner) {
    runner.insert(runner.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", ZUV_FEED_PATH, "-d", device,
                                 "--serve", socket});
    const std::string program = runner.front();
    runner.erase(runner.begin());
    return program;
  }
  background_process process_;
  std::string log_;
  bool missed_ = false;
};

class provider_e2e : public e2e {
 protected:
  /// The example openssl.cnf with the module named by its path (a privileged program does not read
  /// OPENSSL_MODULES) and `keys` set in the provider's section (replacing the example's value
  /// where it has one); its path.
  std::string config(const std::vector<std::pair<std::string, std::string>>& keys = {}) {
    std::string text = contents(ZUV_OPENSSL_CNF);
    const auto set = [&](const std::string& key, const std::string& value) {
      const std::regex line("\n" + key + " = [^\n]*\n");
      std::smatch found;
      if (std::regex_search(text, found, line)) {
        text.replace(static_cast<size_t>(found.position(0)), static_cast<size_t>(found.length(0)),
                     "\n" + key + " = " + value + "\n");
      } else {
        const std::string section = "[zuv_sect]\n";
        text.insert(text.find(section) + section.size(), key + " = " + value + "\n");
      }
    };
    set("module", ZUV_PROVIDER_DIR "/zuv.so");
    for (const auto& [key, value] : keys) set(key, value);
    const std::string file = path("openssl-" + std::to_string(++configs_) + ".cnf");
    std::ofstream(file) << text;
    return file;
  }
  /// A configuration for a device on loopback TCP at `address`.
  std::string config_for(const std::string& address, const std::string& timeout = "500") {
    return config({{"device", address}, {"interface", "tcpudp"}, {"timeout", timeout}});
  }
  /// A configuration that draws from the share at `socket`, with `keys` besides.
  std::string share_config(const std::string& socket,
                           std::vector<std::pair<std::string, std::string>> keys = {}) {
    keys.insert(keys.begin(), {"share", socket});
    return config(keys);
  }
  /// For the tests that draw from the in-process emulated device, which seeds only where the
  /// configuration allows it.
  std::string emulated_allowed() { return config({{"allow_emulated", "yes"}}); }

  /// Runs `command` (an OpenSSL program and its arguments) with `configuration` as OPENSSL_CONF
  /// and `device` (and `interface`) in the environment.
  static process_result with_provider(const std::string& configuration, const std::vector<std::string>& device,
                                      const std::vector<std::string>& command, int limit_ms = 120000) {
    return run_process("/usr/bin/env", provider_words(configuration, device, command), limit_ms);
  }

  /// Runs `command` as with_provider does, as root in a private mount namespace whose /dev holds
  /// null, zero, full, random, urandom and, as log, a datagram socket of the test's; `logged` gets
  /// what the program sent to the system log. Status 77 when the namespace cannot be made.
  process_result with_private_log(const std::string& configuration, const std::vector<std::string>& command,
                                  std::vector<std::string>& logged) {
    const int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path("log").c_str(), sizeof address.sun_path - 1);
    std::filesystem::remove(path("log"));
    EXPECT_EQ(bind(log, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    std::filesystem::create_directories(path("dev"));
    const std::string setup =
        "S=$1; shift; { mount --rbind /dev \"$S/dev\" && mount -t tmpfs tmpfs /dev && "
        "for n in null zero full random urandom; do "
        "touch /dev/$n && mount --bind \"$S/dev/$n\" /dev/$n || exit 1; "
        "done && touch /dev/log && mount --bind \"$S/log\" /dev/log; } 2>/dev/null || exit 77; exec \"$@\"";
    std::vector<std::string> words = {"--mount", "--propagation", "private",     "/bin/sh", "-c", setup,
                                      "sh",      root.string(),   "/usr/bin/env"};
    const std::vector<std::string> program = provider_words(configuration, {}, command);
    words.insert(words.end(), program.begin(), program.end());
    process_result result = run_process("/usr/bin/unshare", words, 120000);
    if (result.errors.starts_with("unshare:")) result.status = 77;
    // The program has ended: what it sent is there.
    char line[4096];
    for (ssize_t n; (n = recv(log, line, sizeof line, MSG_DONTWAIT)) > 0;) {
      logged.emplace_back(line, static_cast<size_t>(n));
    }
    close(log);
    return result;
  }

  /// The words for /usr/bin/env that run `command` with `configuration` and `device`.
  static std::vector<std::string> provider_words(const std::string& configuration,
                                                 const std::vector<std::string>& device,
                                                 const std::vector<std::string>& command) {
    std::vector<std::string> words = {"OPENSSL_CONF=" + configuration};
    // A sanitized module needs its runtime loaded first in a program that was not built with it.
    // Under ThreadSanitizer a race fails the run; a child forked from threads may start its own
    // (the in-process device's).
    if (std::string(ZUV_SANITIZER_PRELOAD).size() > 0) {
      words.insert(words.end(), {"LD_PRELOAD=" ZUV_SANITIZER_PRELOAD, "ASAN_OPTIONS=detect_leaks=0",
                                 "TSAN_OPTIONS=die_after_fork=0 halt_on_error=1 exitcode=66"});
    }
    // -i tcpudp -d ADDRESS, or -d PATH, as the tool takes them.
    for (size_t i = 0; i + 1 < device.size(); i += 2) {
      words.push_back((device[i] == "-i" ? "ZUV_INTERFACE=" : "ZUV_DEVICE=") + device[i + 1]);
    }
    words.insert(words.end(), command.begin(), command.end());
    return words;
  }

  /// The provider's reason in an OpenSSL error line, as `openssl` prints it.
  static std::regex reason(const std::string& text) { return std::regex(":zuv:[a-z_]+:" + text + ":"); }

 private:
  int configs_ = 0;

 protected:
  static long long generated_bytes(const emulator_daemon& daemon) {
    const process_result statistics = daemon.run({"--timeout", "5000", "-t", "-v"});
    std::smatch match;
    if (!std::regex_search(statistics.output, match, std::regex("generated_bytes: +([0-9]+)"))) {
      ADD_FAILURE() << statistics.output;
      return -1;
    }
    return std::stoll(match[1].str());
  }
};

TEST_F(provider_e2e, openssl_lists_the_generator_and_seeds_from_the_device) {
  const process_result listed =
      with_provider(emulated_allowed(), {"-d", "emu"}, {"openssl", "list", "-random-generators"});
  EXPECT_EQ(listed.status, 0) << listed.errors;
  EXPECT_NE(listed.output.find("ZUV @ zuv"), std::string::npos) << listed.output;

  for (const transport link : {transport::tcp, transport::serial}) {
    SCOPED_TRACE(static_cast<int>(link));
    std::filesystem::create_directories(path("link"));
    emulator_daemon daemon(link, path("link"), "startup_ms=0");
    ASSERT_TRUE(daemon.serving());
    const long long before = generated_bytes(daemon);
    const std::string configuration = config();
    const process_result random =
        with_provider(configuration, daemon.device_arguments(), {"openssl", "rand", "-hex", "64"});
    EXPECT_EQ(random.status, 0) << random.errors;
    EXPECT_TRUE(std::regex_match(random.output, std::regex("[0-9a-f]{128}\n"))) << random.output;
    // The primary generator's seed: 256 bits of entropy at least, at 8 bits a byte.
    EXPECT_GE(generated_bytes(daemon) - before, 32) << "the seed did not come from the device";

    const process_result key =
        with_provider(configuration, daemon.device_arguments(), {"openssl", "genpkey", "-algorithm", "ED25519"});
    EXPECT_EQ(key.status, 0) << key.errors;
    EXPECT_TRUE(key.output.starts_with("-----BEGIN PRIVATE KEY-----")) << key.output;
    const process_result certificate =
        with_provider(configuration, daemon.device_arguments(),
                      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                       "-nodes", "-subj", "/CN=zuv", "-keyout", path("key.pem"), "-out", path("cert.pem")});
    EXPECT_EQ(certificate.status, 0) << certificate.errors;
    EXPECT_TRUE(contents(path("cert.pem")).starts_with("-----BEGIN CERTIFICATE-----"));
    EXPECT_TRUE(daemon.stop());
    std::filesystem::remove_all(path("link"));
  }
}

TEST_F(provider_e2e, a_device_that_cannot_give_healthy_bytes_fails_the_request_with_the_reason) {
  emulator_daemon stopped(transport::tcp, root.string(), "startup_ms=0");
  ASSERT_TRUE(stopped.serving());
  const std::vector<std::string> gone = stopped.device_arguments();
  ASSERT_TRUE(stopped.stop());
  // Configurations that may not be credited: raw samples, and failing blocks delivered.
  std::filesystem::create_directories(path("raw"));
  emulator_daemon raw(transport::tcp, path("raw"), "startup_ms=0");
  ASSERT_EQ(raw.run({"-P", "2"}).status, 0);
  std::filesystem::create_directories(path("failing"));
  emulator_daemon failing(transport::tcp, path("failing"), "startup_ms=0");
  ASSERT_EQ(failing.run({"-G", "1"}).status, 0);
  const struct {
    std::vector<std::string> device;
    const char* reason;
  } cases[] = {
      {{"-d", "emu:stuck=2048"}, "the QRNG device is not healthy"},
      // Healthy through the start-up test, stuck from then on.
      {{"-d", "emu:stuck=2048,fault_at=20000"}, "the QRNG device is not healthy"},
      {{"-d", "emu:bias=500"}, "the QRNG device is not healthy"},
      {raw.device_arguments(), "the QRNG device's configuration may not be credited with entropy"},
      {failing.device_arguments(), "the QRNG device's configuration may not be credited with entropy"},
      {gone, "cannot open the QRNG device"},
      {{"-d", path("no-such-device")}, "cannot open the QRNG device"},
      {{"-i", "usb", "-d", "emu"}, "invalid QRNG provider settings"},
      {{"-d", "emu:no_such_setting=1"}, "invalid QRNG provider settings"},
  };
  const std::string allowed = emulated_allowed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.back());
    const process_result random = with_provider(allowed, c.device, {"openssl", "rand", "-hex", "64"});
    EXPECT_NE(random.status, 0);
    EXPECT_EQ(random.output, "") << "random bytes were written";
    EXPECT_TRUE(std::regex_search(random.errors, reason(c.reason))) << random.errors;
  }
}

TEST_F(provider_e2e, threads_and_a_forked_child_all_draw) {
  // The device is open only while a draw holds it, so a child opens its own: the in-process
  // device, or zuv-emulator over TCP, which serves one host at a time.
  emulator_daemon daemon(transport::tcp, root.string(), "startup_ms=0");
  ASSERT_TRUE(daemon.serving());
  for (const std::vector<std::string>& device :
       {std::vector<std::string>{"-d", "emu"}, daemon.device_arguments()}) {
    SCOPED_TRACE(device.back());
    const process_result run = with_provider(emulated_allowed(), device, {ZUV_RAND_THREADS_PATH});
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_EQ(run.output, "threads: 8 of 8 succeeded\nchild: succeeded\nparent after fork: succeeded\n")
        << run.errors;
  }
}

TEST_F(provider_e2e, programs_that_draw_at_once_take_turns_at_the_device) {
  // A serial line opened exclusively and a daemon that serves one host each take one program at a
  // time; the others wait their turn, for as long as the timeout. Eight programs at once on a busy
  // machine (or under a sanitizer) may each hold the device longer than the default 500 ms: the
  // turns, not the timeout, are what this tries: the last of the eight waits for seven draws, which
  // under a sanitizer on a loaded machine may outlast 30 s, so each waits almost as long as the run
  // may last.
  for (const transport link : {transport::tcp, transport::serial}) {
    SCOPED_TRACE(static_cast<int>(link));
    std::filesystem::create_directories(path("link"));
    emulator_daemon daemon(link, path("link"), "startup_ms=0");
    ASSERT_TRUE(daemon.serving());
    const process_result run = with_provider(
        config({{"timeout", "100000"}}), daemon.device_arguments(),
        {"/bin/bash", "-c",
         "for i in 1 2 3 4 5 6 7 8; do openssl rand -hex 8 >/dev/null & pids+=($!); done; failed=0; "
         "for p in \"${pids[@]}\"; do wait \"$p\" || failed=$((failed + 1)); done; echo \"failed $failed\""});
    EXPECT_EQ(run.output, "failed 0\n") << run.errors;
    EXPECT_TRUE(daemon.stop());
    std::filesystem::remove_all(path("link"));
  }
}

TEST_F(provider_e2e, the_emulated_device_seeds_only_where_the_configuration_allows_it) {
  // emu is a generator seeded with 64 bits at each start, or with the same seed every time: no
  // source for keys. The environment cannot allow it.
  const struct {
    std::string configuration;
    const char* device;
    const char* failure;  // null: it draws
  } cases[] = {
      {config(), "emu", "the emulated QRNG device is for tests only"},
      {config(), "emu:seed=1", "the emulated QRNG device is for tests only"},
      {config({{"allow_emulated", "no"}}), "emu", "the emulated QRNG device is for tests only"},
      {config({{"allow_emulated", "yes"}}), "emu", nullptr},
      {config({{"allow_emulated", "maybe"}}), "emu", "invalid QRNG provider settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configuration + " " + c.device);
    const process_result random = with_provider(c.configuration, {"-d", c.device}, {"openssl", "rand", "-hex", "16"});
    if (c.failure == nullptr) {
      EXPECT_EQ(random.status, 0) << random.errors;
      EXPECT_TRUE(std::regex_match(random.output, std::regex("[0-9a-f]{32}\n"))) << random.output;
    } else {
      EXPECT_NE(random.status, 0);
      EXPECT_EQ(random.output, "");
      EXPECT_TRUE(std::regex_search(random.errors, reason(c.failure))) << random.errors;
    }
  }
}

TEST_F(provider_e2e, a_privileged_program_takes_no_device_from_its_callers_environment) {
  // A setuid-root program run by nobody, with ZUV_DEVICE and ZUV_INTERFACE set by nobody: its bytes
  // come from the configuration's device, as an ordinary run without the variables gives them, and
  // not from the one the caller named. (Run as root, the program reads the build tree and the
  // libraries wherever they are; nobody only needs to reach the copy.)
  if (geteuid() != 0) GTEST_SKIP() << "making a setuid-root program takes root";
  struct statvfs filesystem {};
  if (statvfs(root.c_str(), &filesystem) != 0 || (filesystem.f_flag & ST_NOSUID) != 0) {
    GTEST_SKIP() << root << " is mounted nosuid";
  }
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  const std::string configuration = config({{"allow_emulated", "yes"}, {"device", "emu:seed=2"}});
  std::filesystem::copy_file(ZUV_DRAW_PATH, path("setuid"));
  ASSERT_EQ(chmod(path("setuid").c_str(), 04755), 0);
  const auto draw = [&](const std::vector<std::string>& environment) {
    std::vector<std::string> words = environment;
    words.insert(words.end(), {ZUV_DRAW_PATH, configuration, "32"});
    return run_process("/usr/bin/env", words, 120000);
  };
  const process_result configured = draw({});
  ASSERT_EQ(configured.status, 0) << configured.output << configured.errors;
  ASSERT_TRUE(std::regex_match(configured.output, std::regex("[0-9a-f]{64}\n"))) << configured.output;
  const process_result named = draw({"ZUV_DEVICE=emu:seed=1"});
  ASSERT_EQ(named.status, 0) << named.output << named.errors;
  EXPECT_NE(named.output, configured.output) << "the variable would not matter to an ordinary program";
  EXPECT_EQ(draw({"ZUV_INTERFACE=bogus"}).output, "failed: invalid QRNG provider settings\n");
  const process_result privileged =
      run_process("/usr/bin/setpriv",
                  {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "ZUV_DEVICE=emu:seed=1",
                   "ZUV_INTERFACE=bogus", path("setuid"), configuration, "32"},
                  120000);
  EXPECT_EQ(privileged.status, 0) << privileged.output << privileged.errors;
  EXPECT_EQ(privileged.output, configured.output);
}

TEST_F(provider_e2e, a_fake_device_that_says_it_is_healthy_seeds_nothing) {
  // It answers healthy with the factory configuration and streams a constant byte or a repeating
  // 8-byte word: the host's own tests on the bytes refuse both.
  for (const std::string pattern : {std::string("\xA5"), std::string("ATTACKER")}) {
    SCOPED_TRACE(pattern);
    fake_device fake(pattern);
    const std::string configuration = config();
    const process_result random =
        with_provider(configuration, fake.tool_arguments(), {"openssl", "rand", "-hex", "64"});
    EXPECT_NE(random.status, 0);
    EXPECT_EQ(random.output, "");
    EXPECT_TRUE(std::regex_search(random.errors, reason("the QRNG device is not healthy"))) << random.errors;
    EXPECT_NE(random.errors.find("the host's tests failed"), std::string::npos) << random.errors;
    EXPECT_GT(fake.streamed(), 0u);
    const process_result direct = run_process(ZUV_DRAW_PATH, {config_for(fake.address()), "4096"}, 120000);
    EXPECT_EQ(direct.output, "failed: the QRNG device is not healthy\n") << direct.errors;
  }
}

TEST_F(provider_e2e, a_biased_source_fails_small_draws_as_it_fails_large_windows) {
  // bias=250 fails the device's health tests about 30 times as often as a healthy source: too rarely
  // for the few samples behind a 48-byte seed to show, often enough over the device's last 64 KiB.
  const std::string allowed = emulated_allowed();
  const process_result seeds = with_provider(
      allowed, {"-d", "emu:bias=250"},
      {"/bin/bash", "-c",
       "failed=0; for i in 1 2 3 4 5 6 7 8 9 10; do openssl rand -hex 8 >/dev/null 2>&1 || failed=$((failed + 1)); "
       "done; echo \"failed $failed\""});
  EXPECT_EQ(seeds.output, "failed 10\n") << seeds.errors;
  const process_result direct =
      run_process(ZUV_DRAW_PATH, {config({{"allow_emulated", "yes"}, {"device", "emu:bias=250"}}), "4096", "10"}, 120000);
  EXPECT_EQ(direct.output, "failed: the QRNG device is not healthy\n") << direct.errors;
  // A healthy device of the same kind passes, draw after draw.
  const process_result healthy =
      run_process(ZUV_DRAW_PATH, {config({{"allow_emulated", "yes"}, {"device", "emu"}}), "4096", "10"}, 120000);
  EXPECT_EQ(healthy.status, 0) << healthy.output << healthy.errors;
}

TEST_F(provider_e2e, a_trickling_device_holds_neither_a_draw_nor_fork_for_long) {
  // A device that answers a read with one valid byte every 0.45 s, each within the timeout.
  hostile_device device(hostile_link::tcp, zuv::wire_op::read_continuous, misbehaviour::valid_trickle);
  const std::string address = device.tool_arguments().back();
  // A 48-byte seed would take 21.6 s; the read ends at its deadline, the timeout and 48 bytes at
  // the slowest rate a call is granted (0.6 s).
  const process_result draw = run_process(ZUV_DRAW_PATH, {config_for(address), "48"}, 120000);
  EXPECT_EQ(draw.output, "failed: the QRNG device was lost\n") << draw.errors;
  EXPECT_LT(draw.seconds, 10) << "the draw lasted as long as the device trickled";

  // fork() in one thread while another draws with a timeout of 10 s from such a device: the fork
  // does not wait for the draw, which fails at its own deadline.
  hostile_device slow(hostile_link::tcp, zuv::wire_op::read_continuous, misbehaviour::valid_trickle);
  background_process program(ZUV_FORK_DURING_DRAW_PATH, {config_for(slow.tool_arguments().back(), "10000"), "48"});
  ASSERT_EQ(program.read_line(60000), "drawing");
  for (int i = 0; i < 6000 && !slow.received(zuv::wire_op::read_continuous); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(slow.received(zuv::wire_op::read_continuous)) << "the draw never began its read";
  program.signal(SIGUSR1);
  std::smatch took;
  const std::string fork_line = program.read_line(60000);
  ASSERT_TRUE(std::regex_match(fork_line, took, std::regex("fork took ([0-9]+) ms"))) << fork_line;
  // Waiting for the draw would take the rest of its 10 s.
  EXPECT_LT(std::stoi(took[1].str()), 3000);
  const std::string draw_line = program.read_line(60000);
  EXPECT_TRUE(std::regex_match(draw_line, took, std::regex("draw took ([0-9]+) ms: failed: the QRNG device was lost")))
      << draw_line;
  EXPECT_EQ(program.wait().status, 0);
}

/// The draws of zuv-draw's output: each line of bytes, with the reasons queued after it.
struct queued_draw {
  std::string bytes;
  std::vector<std::string> queued;
};
std::vector<queued_draw> draws_of(const std::string& output) {
  std::vector<queued_draw> draws;
  for (const std::string& line : lines_of(output)) {
    if (line.starts_with("queued: ") && !draws.empty()) {
      draws.back().queued.push_back(line.substr(8));
    } else {
      draws.push_back({line, {}});
    }
  }
  return draws;
}

TEST_F(provider_e2e, with_system_a_device_that_cannot_seed_leaves_the_systems_bytes_and_says_why) {
  // Strict, the draws fail; with the system, each succeeds on the system's bytes and leaves the
  // device's reason among OpenSSL's errors; OpenSSL's own programs go on.
  const struct {
    std::string device;
    const char* reason;
  } cases[] = {
      {"emu:stuck=2048", "the QRNG device is not healthy"},
      {"emu:stuck=2048,fault_at=20000", "the QRNG device is not healthy"},
      {path("no-such-device"), "cannot open the QRNG device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    const std::string strict = config({{"allow_emulated", "yes"}, {"device", c.device}});
    const std::string mixed =
        config({{"allow_emulated", "yes"}, {"device", c.device}, {"with_system", "yes"}});
    for (const char* mode : {"seeded", "generator"}) {
      SCOPED_TRACE(mode);
      const process_result refused = run_process(ZUV_DRAW_PATH, {strict, "32", "3", mode}, 120000);
      EXPECT_EQ(refused.output, std::string("failed: ") + c.reason + "\n") << refused.errors;
      const process_result drawn = run_process(ZUV_DRAW_PATH, {mixed, "32", "3", mode}, 120000);
      EXPECT_EQ(drawn.status, 0) << drawn.output << drawn.errors;
      const std::vector<queued_draw> draws = draws_of(drawn.output);
      ASSERT_EQ(draws.size(), 3u) << drawn.output;
      for (const queued_draw& draw : draws) {
        EXPECT_TRUE(std::regex_match(draw.bytes, std::regex("[0-9a-f]{64}"))) << draw.bytes;
        ASSERT_FALSE(draw.queued.empty()) << "a draw on the system's bytes alone that says nothing";
        for (const std::string& reason : draw.queued) EXPECT_EQ(reason, c.reason);
      }
      EXPECT_NE(draws[0].bytes, draws[1].bytes);
    }
    const process_result random = with_provider(mixed, {}, {"openssl", "rand", "-hex", "16"});
    EXPECT_EQ(random.status, 0) << random.errors;
    EXPECT_TRUE(std::regex_match(random.output, std::regex("[0-9a-f]{32}\n"))) << random.output;
  }
}

TEST_F(provider_e2e, with_system_a_healthy_devices_bytes_are_mixed_with_the_systems) {
  // emu:seed=5 gives the same bytes at every opening: strict, the generator hands them out as
  // they are, run after run; with the system they are mixed, and nothing is queued.
  const std::string strict = config({{"allow_emulated", "yes"}, {"device", "emu:seed=5"}});
  const std::string mixed =
      config({{"allow_emulated", "yes"}, {"device", "emu:seed=5"}, {"with_system", "yes"}});
  const process_result first = run_process(ZUV_DRAW_PATH, {strict, "64"}, 120000);
  const process_result second = run_process(ZUV_DRAW_PATH, {strict, "64"}, 120000);
  ASSERT_EQ(first.status, 0) << first.output << first.errors;
  ASSERT_EQ(first.output, second.output) << "the device's bytes differ without the system";
  const process_result drawn = run_process(ZUV_DRAW_PATH, {mixed, "64", "2", "generator"}, 120000);
  ASSERT_EQ(drawn.status, 0) << drawn.output << drawn.errors;
  const std::vector<queued_draw> draws = draws_of(drawn.output);
  ASSERT_EQ(draws.size(), 2u) << drawn.output;
  for (const queued_draw& draw : draws) {
    EXPECT_TRUE(std::regex_match(draw.bytes, std::regex("[0-9a-f]{128}"))) << draw.bytes;
    EXPECT_NE(draw.bytes + "\n", first.output);
    EXPECT_TRUE(draw.queued.empty()) << draw.queued.front();
  }
}

TEST_F(provider_e2e, with_system_the_system_log_hears_once_that_the_device_failed) {
  if (geteuid() != 0) GTEST_SKIP() << "a /dev/log of the test's own takes root and a mount namespace";
  const std::string mixed =
      config({{"allow_emulated", "yes"}, {"device", "emu:stuck=2048"}, {"with_system", "yes"}});
  std::vector<std::string> logged;
  const process_result drawn = with_private_log(mixed, {ZUV_DRAW_PATH, mixed, "32", "4", "seeded"}, logged);
  if (drawn.status == 77) GTEST_SKIP() << "no private mount namespace here: " << drawn.errors;
  EXPECT_EQ(drawn.status, 0) << drawn.output << drawn.errors;
  EXPECT_EQ(draws_of(drawn.output).size(), 4u) << drawn.output;
  ASSERT_EQ(logged.size(), 1u) << "a line for each draw, or none";
  const std::regex line(
      "<12>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} zuv-provider\\[[0-9]+\\]: zuv-draw: the QRNG device "
      "emu:stuck=2048 failed \\(.*\\); seeding from the operating system alone until it is back");
  EXPECT_TRUE(std::regex_match(logged[0], line)) << logged[0];
  // Strict, there is nothing to tell the log: the draws fail.
  logged.clear();
  const std::string strict = config({{"allow_emulated", "yes"}, {"device", "emu:stuck=2048"}});
  const process_result refused =
      with_private_log(strict, {ZUV_DRAW_PATH, strict, "32", "2", "seeded"}, logged);
  EXPECT_EQ(refused.output, "failed: the QRNG device is not healthy\n") << refused.errors;
  EXPECT_TRUE(logged.empty()) << logged.front();
}

TEST_F(provider_e2e, a_hundred_programs_started_at_once_all_seed_through_the_share) {
  share_feed feed("emu:seed=21", path("share"));
  // Each draw may wait its turn behind the others on a busy machine: the timeout is generous. The
  // programs run at the lowest priority, so that tests run beside this one are not starved; on a
  // loaded machine under a sanitizer the hundred then take minutes, which the run is given.
  const std::string configuration = share_config(path("share"), {{"timeout", "300000"}});
  const process_result run = with_provider(
      configuration, {},
      {"/usr/bin/nice", "-n", "19", "/bin/bash", "-c",
       "cd \"$0\"; for i in $(seq 100); do openssl rand -hex 16 >out.$i 2>err.$i & pids+=($!); done; "
       "failed=0; "
       "for p in \"${pids[@]}\"; do wait \"$p\" || failed=$((failed + 1)); done; echo \"failed $failed\"; "
       "cat out.* | sort -u | grep -c '^[0-9a-f]\\{32\\}$'; cat err.*",
       root.string()},
      500000);
  EXPECT_EQ(run.output.substr(0, run.output.find('\n', 9) + 1), "failed 0\n100\n")
      << run.output << run.errors;
  // Each program's seed came over a connection of its own: 48 bytes, as a primary generator takes.
  for (int client = 0; client < 100; ++client) {
    if (feed.wait_for("client pid [0-9]+ uid 0 gid 0 left: 48 bytes served").empty()) break;
  }
  EXPECT_EQ(feed.stop(), 0) << feed.log();
}

TEST_F(provider_e2e, after_a_fault_nothing_more_is_drawn_through_the_share) {
  // The device's output turns stuck at 4 000 000 bytes (16 000 000 samples of 4 bits); zuv-feed
  // reads ahead of its readers only as far as its reserve reaches, so the readers' draws bring
  // the fault: until then they take healthy bytes, the healthy stream's, and from it on nothing.
  constexpr uint64_t fault_at = 16000000;
  const std::string healthy_file = path("healthy");
  ASSERT_EQ(zuv_cli({"-d", "emu:seed=21", "--start", "-r", std::to_string(fault_at / 4), "--stop", "-o",
                     healthy_file})
                .status,
            0);
  const std::string healthy = contents(healthy_file);
  share_feed feed("emu:seed=21,stuck=2048,fault_at=" + std::to_string(fault_at), path("share"));
  const std::string strict = share_config(path("share"));
  std::vector<std::string> drawn;
  process_result last{};
  // 512 KiB a program: the fault comes within 8 of them, and a draw fails within one timeout.
  for (int program = 0; program < 40; ++program) {
    last = run_process(ZUV_DRAW_PATH, {strict, "65536", "8"}, 120000);
    for (const std::string& line : lines_of(last.output)) {
      if (line.size() == 131072 && line.find_first_not_of("0123456789abcdef") == std::string::npos) {
        drawn.push_back(line);
      }
    }
    if (last.status != 0) break;
  }
  EXPECT_EQ(last.output.substr(last.output.rfind("failed")),
            "failed: the QRNG share did not answer in time\n")
      << last.errors;
  EXPECT_GE(drawn.size(), 8u) << "no draw before the fault";
  for (const std::string& line : drawn) {
    std::string bytes(line.size() / 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>(std::stoi(line.substr(2 * i, 2), nullptr, 16));
    }
    EXPECT_NE(healthy.find(bytes), std::string::npos) << "bytes drawn that are not the healthy stream's";
  }
  feed.wait_for("dropped [0-9]+ bytes from the reserve: they were read before the device's health failed");

  // From now on: strict, every draw fails at its timeout; with the system, each succeeds on the
  // system's bytes alone and says why, and OpenSSL's programs go on.
  const std::string mixed = share_config(path("share"), {{"with_system", "yes"}});
  for (const char* mode : {"seeded", "generator"}) {
    SCOPED_TRACE(mode);
    const process_result refused = run_process(ZUV_DRAW_PATH, {strict, "32", "2", mode}, 120000);
    EXPECT_EQ(refused.output, "failed: the QRNG share did not answer in time\n") << refused.errors;
    const process_result degraded = run_process(ZUV_DRAW_PATH, {mixed, "32", "3", mode}, 120000);
    EXPECT_EQ(degraded.status, 0) << degraded.output << degraded.errors;
    const std::vector<queued_draw> draws = draws_of(degraded.output);
    ASSERT_EQ(draws.size(), 3u) << degraded.output;
    for (const queued_draw& draw : draws) {
      EXPECT_TRUE(std::regex_match(draw.bytes, std::regex("[0-9a-f]{64}"))) << draw.bytes;
      ASSERT_FALSE(draw.queued.empty()) << "a draw on the system's bytes alone that says nothing";
      for (const std::string& reason : draw.queued)
        EXPECT_EQ(reason, "the QRNG share did not answer in time");
    }
  }
  const process_result random = with_provider(mixed, {}, {"openssl", "rand", "-hex", "16"});
  EXPECT_EQ(random.status, 0) << random.errors;
  EXPECT_TRUE(std::regex_match(random.output, std::regex("[0-9a-f]{32}\n"))) << random.output;
  const process_result strict_random = with_provider(strict, {}, {"openssl", "rand", "-hex", "16"});
  EXPECT_NE(strict_random.status, 0);
  EXPECT_EQ(strict_random.output, "");
  EXPECT_TRUE(std::regex_search(strict_random.errors, reason("the QRNG share did not answer in time")))
      << strict_random.errors;

  // The system log hears of it once, however many draws fall back (where the test can make a
  // /dev/log of its own: as root, in a mount namespace of its own).
  if (geteuid() != 0) std::cerr << "[   NOTE   ] the system log's line is not checked: it takes root\n";
  if (geteuid() == 0) {
    std::vector<std::string> logged;
    const process_result quiet = with_private_log(mixed, {ZUV_DRAW_PATH, mixed, "32", "3", "seeded"}, logged);
    if (quiet.status == 77)
      std::cerr << "[   NOTE   ] the system log's line is not checked: " << quiet.errors << "\n";
    if (quiet.status != 77) {
      EXPECT_EQ(quiet.status, 0) << quiet.output << quiet.errors;
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_TRUE(std::regex_match(
          logged[0], std::regex("<12>.* zuv-provider\\[[0-9]+\\]: zuv-draw: the QRNG share " + path("share") +
                                " failed \\(" + path("share") +
                                " did not answer within the timeout, after 0 of 48 bytes\\); "
                                "seeding from the operating system alone until it is back")))
          << logged[0];
    }
  }
  EXPECT_EQ(feed.stop(), 0) << feed.log();
}

TEST_F(provider_e2e, the_share_is_refused_unless_root_or_share_user_serves_it) {
  // zuv-feed run by nobody makes its socket as nobody; run by root, as root.
  if (geteuid() != 0) GTEST_SKIP() << "running zuv-feed as another user takes root";
  // A build whose programs or libraries nobody may read (a private build tree, a library under
  // root's home) cannot show it.
  const process_result runs_as_nobody = run_process(
      "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", ZUV_FEED_PATH, "--version"});
  if (runs_as_nobody.status != 0) GTEST_SKIP() << "nobody cannot run this build's zuv-feed: " << runs_as_nobody.errors;
  ASSERT_EQ(chmod(root.c_str(), 0777), 0);
  share_feed nobody("emu:seed=3", path("share"),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  const struct {
    std::string share_user;
    std::string output;
  } cases[] = {
      {"root", "failed: the QRNG share is served by an untrusted user\n"},
      {"65533", "failed: the QRNG share is served by an untrusted user\n"},
      {"nobody", ""},
      {"65534", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share_user);
    const process_result draw = run_process(
        ZUV_DRAW_PATH, {share_config(path("share"), {{"share_user", c.share_user}}), "32"}, 120000);
    if (c.output.empty()) {
      EXPECT_TRUE(std::regex_match(draw.output, std::regex("[0-9a-f]{64}\n"))) << draw.output << draw.errors;
    } else {
      EXPECT_EQ(draw.output, c.output);
      EXPECT_NE(draw.errors.find(path("share") + " is served by uid 65534"), std::string::npos)
          << draw.errors;
    }
  }
  EXPECT_EQ(nobody.stop(), 0) << nobody.log();
}

TEST_F(provider_e2e, threads_and_a_forked_child_all_draw_through_the_share) {
  share_feed feed("emu:seed=22", path("share"));
  const process_result run = with_provider(share_config(path("share")), {}, {ZUV_RAND_THREADS_PATH});
  EXPECT_EQ(run.status, 0) << run.output << run.errors;
  EXPECT_EQ(run.output, "threads: 8 of 8 succeeded\nchild: succeeded\nparent after fork: succeeded\n")
      << run.errors;
  // The parent's connection and the child's own.
  const std::string parent = feed.wait_for("client pid [0-9]+ uid 0 gid 0 connected");
  const std::string child = feed.wait_for("client pid [0-9]+ uid 0 gid 0 connected");
  EXPECT_NE(parent, child);
  EXPECT_EQ(feed.stop(), 0) << feed.log();
}

// zuv-feed serving over TLS on loopback, with the certificates of `ca`; its port.
class tls_share {
 public:
  tls_share(const std::string& folder, const std::string& device)
      : feed_(folder + "/feed-" + device + ".log",
              {"-d", device, "--serve", "tls:0", "--tls-cert", folder + "/server.pem", "--tls-key",
               folder + "/server.key", "--tls-ca", folder + "/ca.pem"}) {
    port_ = port_in(feed_.wait_for("serving on tls:"));
    feed_.wait_for("device .* open: ");
  }
  int port() const { return port_; }
  logged_feed& feed() { return feed_; }

 private:
  static int port_in(const std::string& line) {
    std::smatch match;
    EXPECT_TRUE(std::regex_search(line, match, std::regex(":([0-9]+)$"))) << line;
    return match.empty() ? 0 : std::stoi(match[1].str());
  }
  logged_feed feed_;
  int port_ = 0;
};

class provider_tls_e2e : public provider_e2e {
 protected:
  void SetUp() override {
    provider_e2e::SetUp();
    ca_ = std::make_unique<zuv::testing::test_ca>("zuv test CA");
    ca_->write_certificate(path("ca.pem"));
    ca_->issue("share server", path("server.pem"), path("server.key"), 30, {"127.0.0.1"});
    ca_->issue("seeded program", path("client.pem"), path("client.key"));
  }
  std::unique_ptr<zuv::testing::test_ca> ca_;
  /// A configuration drawing from `shares` over TLS, the provider as OpenSSL's seed source.
  std::string tls_config(const std::string& shares) {
    return config({{"share", shares},
                   {"share_ca", path("ca.pem")},
                   {"share_cert", path("client.pem")},
                   {"share_key", path("client.key")},
                   {"timeout", "30000"}});
  }
};

TEST_F(provider_tls_e2e, openssl_rand_seeds_through_the_share_over_tls) {
  tls_share share(root.string(), "emu:seed=71");
  const process_result run = with_provider(tls_config("tls://127.0.0.1:" + std::to_string(share.port())), {},
                                           {"openssl", "rand", "-hex", "32"});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_TRUE(std::regex_match(run.output, std::regex("[0-9a-f]{64}\n"))) << run.output << run.errors;
  // The seed came over TLS, from a client known by its certificate.
  share.feed().wait_for("client tls 127\\.0\\.0\\.1:[0-9]+ \"CN=seeded program,O=zuv tests\" left: 48 bytes served");
  share.feed().signal(SIGTERM);
  EXPECT_EQ(share.feed().wait(), 0);
}

TEST_F(provider_tls_e2e, a_draw_over_tls_leaves_the_programs_own_errors_queued) {
  tls_share share(root.string(), "emu:seed=75");
  // Each draw seeds over the connection (the first one makes it), an error of the program's own
  // queued before it.
  const process_result run =
      run_process(ZUV_DRAW_PATH, {tls_config("tls://127.0.0.1:" + std::to_string(share.port())), "32", "3", "seeded",
                                  "queued"},
                  120000);
  EXPECT_EQ(run.status, 0) << run.output << run.errors;
  EXPECT_TRUE(std::regex_match(run.output, std::regex("([0-9a-f]{64}\nqueued: \\(no reason\\)\n){3}")))
      << run.output << run.errors;
  share.feed().signal(SIGTERM);
  EXPECT_EQ(share.feed().wait(), 0);
}

TEST_F(provider_tls_e2e, the_shares_are_tried_in_order_and_the_first_that_answers_seeds) {
  tls_share first(root.string(), "emu:seed=72");
  tls_share second(root.string(), "emu:seed=73");
  const std::string both =
      "tls://127.0.0.1:" + std::to_string(first.port()) + ", tls://127.0.0.1:" + std::to_string(second.port());
  const std::string served = "\"CN=seeded program,O=zuv tests\" left: 48 bytes served";
  // Both there: the first seeds.
  process_result run = with_provider(tls_config(both), {}, {"openssl", "rand", "-hex", "16"});
  EXPECT_EQ(run.status, 0) << run.errors;
  first.feed().wait_for(served);
  // The first stopped: the second answers.
  first.feed().signal(SIGTERM);
  EXPECT_EQ(first.feed().wait(), 0);
  run = with_provider(tls_config(both), {}, {"openssl", "rand", "-hex", "16"});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_TRUE(std::regex_match(run.output, std::regex("[0-9a-f]{32}\n"))) << run.output << run.errors;
  second.feed().wait_for(served);
  EXPECT_EQ(second.feed().matching("CN=seeded program.* connected").size(), 1u) << "only after the first stopped";
  second.feed().signal(SIGTERM);
  EXPECT_EQ(second.feed().wait(), 0);
}

TEST_F(provider_tls_e2e, a_server_the_ca_does_not_vouch_for_is_refused) {
  tls_share share(root.string(), "emu:seed=74");
  zuv::testing::test_ca other("another CA");
  // The server's certificate is replaced and read again: new connections get it.
  const struct {
    const char* server;
    std::function<void()> issue;
  } cases[] = {
      {"from another CA", [&] { other.issue("impostor", path("server.pem"), path("server.key"), 30, {"127.0.0.1"}); }},
      {"for another address",
       [&] { ca_->issue("elsewhere", path("server.pem"), path("server.key"), 30, {"127.0.0.2", "localhost"}); }},
  };
  size_t reloads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    c.issue();
    share.feed().signal(SIGHUP);
    share.feed().wait_for("read the TLS certificate, key, CA and CRL again", ++reloads);
    const process_result run = with_provider(tls_config("tls://127.0.0.1:" + std::to_string(share.port())), {},
                                             {"openssl", "rand", "-hex", "16"});
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
    share.feed().wait_for("refused in the handshake", reloads);
  }
  EXPECT_TRUE(share.feed().matching("connected").empty()) << share.feed().log();
  share.feed().signal(SIGTERM);
  EXPECT_EQ(share.feed().wait(), 0);
}

}  // namespace
