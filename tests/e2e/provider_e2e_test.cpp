// The zuv provider loaded by OpenSSL's own programs, with the example openssl.cnf as their
// configuration: the device seeds their generators, and a device that cannot give healthy bytes
// makes them fail with the provider's reason.
#include <regex>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/emulator_daemon.h"

namespace {

class provider_e2e : public e2e {
 protected:
  /// Runs `command` (an OpenSSL program and its arguments) with the example configuration, the
  /// module found through OPENSSL_MODULES, and `device` (and `interface`) in the environment.
  static process_result with_provider(const std::vector<std::string>& device,
                                      const std::vector<std::string>& command) {
    std::vector<std::string> words = {"OPENSSL_CONF=" ZUV_OPENSSL_CNF, "OPENSSL_MODULES=" ZUV_PROVIDER_DIR};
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
    return run_process("/usr/bin/env", words, 120000);
  }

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
  const process_result listed = with_provider({"-d", "emu"}, {"openssl", "list", "-random-generators"});
  EXPECT_EQ(listed.status, 0) << listed.errors;
  EXPECT_NE(listed.output.find("ZUV @ zuv"), std::string::npos) << listed.output;

  for (const transport link : {transport::tcp, transport::serial}) {
    SCOPED_TRACE(static_cast<int>(link));
    std::filesystem::create_directories(path("link"));
    emulator_daemon daemon(link, path("link"), "startup_ms=0");
    ASSERT_TRUE(daemon.serving());
    const long long before = generated_bytes(daemon);
    const process_result random = with_provider(daemon.device_arguments(), {"openssl", "rand", "-hex", "64"});
    EXPECT_EQ(random.status, 0) << random.errors;
    EXPECT_TRUE(std::regex_match(random.output, std::regex("[0-9a-f]{128}\n"))) << random.output;
    // The primary generator's seed: 256 bits of entropy at least, at 8 bits a byte.
    EXPECT_GE(generated_bytes(daemon) - before, 32) << "the seed did not come from the device";

    const process_result key =
        with_provider(daemon.device_arguments(), {"openssl", "genpkey", "-algorithm", "ED25519"});
    EXPECT_EQ(key.status, 0) << key.errors;
    EXPECT_TRUE(key.output.starts_with("-----BEGIN PRIVATE KEY-----")) << key.output;
    const process_result certificate =
        with_provider(daemon.device_arguments(),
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.back());
    const process_result random = with_provider(c.device, {"openssl", "rand", "-hex", "64"});
    EXPECT_NE(random.status, 0);
    EXPECT_EQ(random.output, "") << "random bytes were written";
    EXPECT_TRUE(std::regex_search(random.errors, std::regex(std::string(":zuv:[a-z_]+:") + c.reason + ":")))
        << random.errors;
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
    const process_result run = with_provider(device, {ZUV_RAND_THREADS_PATH});
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_EQ(run.output, "threads: 8 of 8 succeeded\nchild: succeeded\nparent after fork: succeeded\n")
        << run.errors;
  }
}

TEST_F(provider_e2e, programs_that_draw_at_once_take_turns_at_the_device) {
  // A serial line opened exclusively and a daemon that serves one host each take one program at a
  // time; the others wait their turn.
  for (const transport link : {transport::tcp, transport::serial}) {
    SCOPED_TRACE(static_cast<int>(link));
    std::filesystem::create_directories(path("link"));
    emulator_daemon daemon(link, path("link"), "startup_ms=0");
    ASSERT_TRUE(daemon.serving());
    const process_result run = with_provider(
        daemon.device_arguments(),
        {"/bin/bash", "-c",
         "for i in 1 2 3 4 5 6 7 8; do openssl rand -hex 8 >/dev/null & pids+=($!); done; failed=0; "
         "for p in \"${pids[@]}\"; do wait \"$p\" || failed=$((failed + 1)); done; echo \"failed $failed\""});
    EXPECT_EQ(run.output, "failed 0\n") << run.errors;
    EXPECT_TRUE(daemon.stop());
    std::filesystem::remove_all(path("link"));
  }
}

}  // namespace
