// zuv-feed run as a process against the in-process device and zuv-emulator over its links: what it
// supplies, what it withholds, how it lasts, and the consumers it is made for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/emulator_daemon.h"
#include "tests/e2e/fake_device.h"
#include "tests/e2e/feed_support.h"

namespace {

/// Runs a shell command line (bash), with ZUV_FEED set to zuv-feed.
process_result shell(const std::string& command, int limit_ms = 600000) {
  return run_process("/bin/bash", {"-c", "ZUV_FEED=" + std::string(ZUV_FEED_PATH) + "; " + command},
                     limit_ms);
}

class feed_e2e : public e2e {
 protected:
  /// What a healthy device of the same seed gives zuv-cli in continuous mode.
  std::string reference_stream(const std::string& device, uint64_t size, const std::string& file) {
    const process_result r =
        zuv_cli({"-d", device, "--start", "-r", std::to_string(size), "--stop", "-o", file});
    EXPECT_EQ(r.status, 0) << r.output;
    return contents(file);
  }
};

TEST_F(feed_e2e, supplies_what_the_device_gives_in_continuous_mode) {
  // Sizes that end inside a window and inside a read.
  const struct {
    transport link;
    bool emulated;  // the in-process device, not zuv-emulator
    uint64_t size;
  } cases[] = {
      {transport::serial, true, 268435456},
      {transport::serial, false, 16777216 + 4093},
      {transport::tcp, false, 9000001},
      {transport::udp, false, 5000003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "link " << static_cast<int>(c.link) << " emulated " << c.emulated);
    std::filesystem::create_directories(path("link"));
    std::vector<std::string> device = {"-d", "emu:seed=11"};
    std::unique_ptr<emulator_daemon> daemon;
    if (!c.emulated) {
      daemon = std::make_unique<emulator_daemon>(c.link, path("link"), "seed=11");
      ASSERT_TRUE(daemon->serving());
      device = daemon->device_arguments();
    }
    std::vector<std::string> arguments = device;
    arguments.insert(arguments.end(), {"--output", path("fed"), "--bytes", std::to_string(c.size)});
    const process_result fed = zuv_feed(arguments);
    EXPECT_EQ(fed.status, 0) << fed.errors;
    EXPECT_EQ(file_size(path("fed")), c.size);
    EXPECT_EQ(sha256sum(path("fed")), [&] {
      (void)reference_stream("emu:seed=11", c.size, path("reference"));
      return sha256sum(path("reference"));
    }());
    // The device is left as it was found: not streaming, so its status can be read.
    if (daemon) {
      EXPECT_EQ(daemon->run({"-s"}).status, 0);
      EXPECT_TRUE(daemon->stop());
    }
    std::filesystem::remove_all(path("link"));
  }
}

TEST_F(feed_e2e, signals_and_a_reader_that_goes_away_end_or_steer_the_run) {
  emulator_daemon daemon(transport::tcp, root.string(), "seed=3");
  ASSERT_TRUE(daemon.serving());
  std::string device;
  for (const std::string& word : daemon.device_arguments()) device += " '" + word + "'";

  // The reader takes 100 kB of an endless stream and goes.
  const process_result piped = shell("\"$ZUV_FEED\"" + device + " --output - | head -c 100000 > '" +
                                     path("head") + "'; echo \"${PIPESTATUS[0]}\"");
  EXPECT_EQ(piped.output, "0\n") << piped.errors;
  EXPECT_NE(piped.errors.find("the output's reader went away"), std::string::npos) << piped.errors;
  EXPECT_EQ(file_size(path("head")), 100000u);
  const process_result status = daemon.run({"--timeout", "5000", "-s"});
  EXPECT_EQ(status.status, 0) << status.output << status.errors;

  // SIGTERM while it reads: status 0, the device stopped.
  std::vector<std::string> arguments = daemon.device_arguments();
  arguments.insert(arguments.end(), {"--output", path("fed"), "-v"});
  feed_process feed(arguments);
  feed.wait_for("supplied [0-9]+ bytes");
  // SIGUSR1 logs the counts; SIGHUP opens the device again.
  feed.signal(SIGUSR1);
  feed.wait_for("statistics: device up, [0-9]+ bytes supplied");
  feed.signal(SIGHUP);
  feed.wait_for("reopening the device");
  feed.wait_for("device .* open: postprocess 0");
  feed.wait_for("supplied [0-9]+ bytes");
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0) << feed.log();
  EXPECT_NE(feed.log().find("statistics: device down"), std::string::npos) << feed.log();
  const process_result status_after = daemon.run({"--timeout", "5000", "-s"});
  EXPECT_EQ(status_after.status, 0) << status_after.output << status_after.errors;
  // Only whole checked windows reach the output.
  EXPECT_EQ(file_size(path("fed")), supplied_in(feed.log()));
}

TEST_F(feed_e2e, a_fault_mid_stream_stops_supply_and_nothing_after_it_is_supplied) {
  // From the fault on, the factory device withholds failing blocks itself: stuck and dead bits put
  // it in its error state, from which resets do not bring it back while the fault lasts; a bias
  // makes it fail often enough for zuv-feed to withhold every window and go on reading.
  constexpr uint64_t fault_at = 40000000;  // samples: 10 MB of factory output (4 samples a byte)
  const struct {
    const char* fault;
    const char* failing_test;
  } cases[] = {
      {"stuck=2048", "repetition_count"},
      {"dead_bits=2", "adaptive_proportion"},
      {"bias=250", "bit_count"},
  };
  const std::string healthy = reference_stream("emu:seed=21", fault_at / 4, path("reference"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string device =
        std::string("emu:seed=21,") + c.fault + ",fault_at=" + std::to_string(fault_at);
    feed_process feed({"-d", device, "--output", path("fed"), "-v", "--metrics", "127.0.0.1:0"});
    const int port = metrics_port(feed.wait_for("metrics at http://"));
    feed.wait_for("withheld [0-9]+ bytes");
    const uint64_t before_fault = supplied_in(feed.log());
    // The fault lasts: the next window is withheld too, and nothing more is supplied.
    feed.wait_for("withheld [0-9]+ bytes");
    EXPECT_EQ(supplied_in(feed.log()), before_fault) << feed.log();
    const std::string text = get_metrics(port);
    feed.signal(SIGTERM);
    EXPECT_EQ(feed.wait(), 0);
    EXPECT_EQ(supplied_in(feed.log()), before_fault) << feed.log();
    EXPECT_NE(feed.log().find("failures in the window"), std::string::npos) << feed.log();
    EXPECT_EQ(metric(text, "zuv_feed_supplied_bytes_total"), static_cast<double>(before_fault)) << text;
    EXPECT_GE(metric(text, "zuv_feed_withheld_windows_total"), 2) << text;
    EXPECT_GT(metric(text, std::string("zuv_feed_health_failures_total{test=\"") + c.failing_test + "\"}"), 0)
        << text;
    // What was supplied is the healthy stream, all of it from before the fault.
    EXPECT_GT(before_fault, 0u);
    EXPECT_LE(before_fault, fault_at / 4);
    const std::string fed = contents(path("fed"));
    EXPECT_EQ(fed.size(), before_fault);
    EXPECT_TRUE(fed == healthy.substr(0, fed.size())) << "the output is not the healthy stream";
    std::filesystem::remove(path("fed"));
  }
}

TEST_F(feed_e2e, supply_resumes_when_the_failed_device_is_replaced_by_a_healthy_one) {
  auto faulty = std::make_unique<emulator_daemon>(transport::tcp, root.string(),
                                                  "seed=41,startup_ms=0,stuck=2048,fault_at=40000000");
  ASSERT_TRUE(faulty->serving());
  const int port = std::stoi(faulty->address().substr(faulty->address().rfind(':') + 1));
  std::vector<std::string> arguments = faulty->device_arguments();
  arguments.insert(arguments.end(), {"--output", "/dev/null", "-v"});
  feed_process feed(arguments);
  feed.wait_for("the device refused to read: resetting it");
  faulty->kill();
  feed.wait_for("device lost; opening it again");
  faulty.reset();
  std::filesystem::remove(path("zuv-emulator.pid"));
  emulator_daemon healthy(transport::tcp, root.string(), "seed=42,startup_ms=0", {}, port);
  ASSERT_TRUE(healthy.serving());
  feed.wait_for("the device is healthy again");
  const std::string after = feed.wait_for("supplied [0-9]+ bytes");
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0) << feed.log();
  EXPECT_FALSE(after.empty());
}

TEST_F(feed_e2e, a_lost_emulator_is_opened_again_with_growing_pauses_and_no_window_twice) {
  for (const transport link : {transport::tcp, transport::serial}) {
    SCOPED_TRACE(static_cast<int>(link));
    std::filesystem::create_directories(path("link"));
    auto first = std::make_unique<emulator_daemon>(link, path("link"), "seed=31,startup_ms=0");
    ASSERT_TRUE(first->serving());
    const int port =
        link == transport::tcp ? std::stoi(first->address().substr(first->address().rfind(':') + 1)) : 0;
    constexpr uint64_t total = 40000000;
    std::vector<std::string> arguments = first->device_arguments();
    arguments.insert(arguments.end(), {"--output", path("fed"), "--bytes", std::to_string(total), "-v"});
    feed_process feed(arguments);
    feed.wait_for("supplied [0-9]+ bytes");
    first->kill();
    // A killed daemon leaves its link to the pseudo-terminal, whose number another test's daemon
    // may be given meanwhile: the device goes away with it, as an unplugged one does.
    if (link == transport::serial) std::filesystem::remove(path("link/tty"));
    // The pauses double while the device stays away.
    feed.wait_for("opening it again in 0.5 s");
    feed.wait_for("opening it again in 1.0 s");
    feed.wait_for("opening it again in 2.0 s");
    first.reset();
    std::filesystem::remove(path("link/zuv-emulator.pid"));
    emulator_daemon second(link, path("link"), "seed=32,startup_ms=0", {}, port);
    ASSERT_TRUE(second.serving());
    EXPECT_EQ(feed.wait(), 0) << feed.log();
    EXPECT_NE(feed.log().find("device " + second.device_arguments()[second.device_arguments().size() - 1] +
                              " open"),
              std::string::npos);

    // The output is the first device's stream up to a whole window, then the second one's from
    // its start: nothing of the window the kill cut short, nothing twice.
    const std::string fed = contents(path("fed"));
    ASSERT_EQ(fed.size(), total);
    const std::string a = reference_stream("emu:seed=31,startup_ms=0", total, path("a"));
    const std::string b = reference_stream("emu:seed=32,startup_ms=0", total, path("b"));
    size_t common = 0;
    while (common < fed.size() && fed[common] == a[common]) ++common;
    bool joined = false;
    for (size_t split = common; split + 16 >= common && split > 0 && !joined; --split) {
      joined = fed.compare(split, std::string::npos, b, 0, fed.size() - split) == 0;
    }
    EXPECT_TRUE(joined) << "the first " << common
                        << " bytes are the first device's; the rest is not the second's";
    EXPECT_TRUE(second.stop());
    std::filesystem::remove_all(path("link"));
  }
}

TEST_F(feed_e2e, rngtest_passes_twenty_megabytes) {
  const process_result r = shell("\"$ZUV_FEED\" -d emu --output - --bytes 20000000 | rngtest");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(r.errors, match, std::regex("FIPS 140-2 successes: ([0-9]+)"))) << r.errors;
  const int successes = std::stoi(match[1].str());
  ASSERT_TRUE(std::regex_search(r.errors, match, std::regex("FIPS 140-2 failures: ([0-9]+)"))) << r.errors;
  const int failures = std::stoi(match[1].str());
  // 7999 blocks of 20000 bits (rngtest keeps the first 32 bits for its own check); a good source
  // fails about 0.08 % of them (6 expected).
  EXPECT_EQ(successes + failures, 7999);
  EXPECT_LE(failures, 25) << r.errors;
}

TEST_F(feed_e2e, kernel_sink_without_the_capability_names_it) {
  // Without CAP_SYS_ADMIN (dropped from the bounding set, so that even root lacks it): a clear
  // error before any device work.
  // A user other than root has no capability to drop.
  const process_result refused = getuid() == 0
                                     ? run_process("/usr/bin/setpriv",
                                                   {"--bounding-set=-sys_admin", "--inh-caps=-sys_admin",
                                                    ZUV_FEED_PATH, "-d", "emu", "--kernel", "--allow-emulated"},
                                                   60000)
                                     : run_process(ZUV_FEED_PATH, {"-d", "emu", "--kernel", "--allow-emulated"}, 60000);
  EXPECT_EQ(refused.status, 1) << refused.errors;
  EXPECT_NE(refused.errors.find("adding entropy needs the capability CAP_SYS_ADMIN"), std::string::npos)
      << refused.errors;
}

TEST_F(feed_e2e, kernel_pool_is_fed_as_root) {
  // The emulated device in the process, allowed for the test.
  feed_process feed({"-d", "emu", "--kernel", "--allow-emulated", "--interval", "1", "-v"});
  const std::string first = feed.wait_for("supplied [0-9]+ bytes|cannot feed the kernel");
  if (first.find("cannot feed the kernel") != std::string::npos) {
    EXPECT_EQ(feed.wait(), 1);
    GTEST_SKIP() << "adding to the kernel's pool is not permitted here: " << first;
  }
  // Each feed credits what the pool takes at once; the next comes within the interval.
  EXPECT_NE(first.find("(512 bits credited)"), std::string::npos) << first;
  feed.wait_for("supplied [0-9]+ bytes \\(512 bits credited\\)");
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0) << feed.log();

  // Between feeds the device is closed: a daemon that drops idle hosts loses none.
  emulator_daemon daemon(transport::tcp, root.string(), "seed=3", {"--idle-timeout", "300"});
  ASSERT_TRUE(daemon.serving());
  std::vector<std::string> arguments = daemon.device_arguments();
  arguments.insert(arguments.end(), {"--kernel", "--interval", "1", "-v"});
  feed_process remote(arguments);
  for (int i = 0; i < 3; ++i) remote.wait_for("supplied 64 bytes \\(512 bits credited\\)");
  remote.signal(SIGTERM);
  EXPECT_EQ(remote.wait(), 0) << remote.log();
  EXPECT_EQ(remote.log().find("lost"), std::string::npos) << remote.log();
  EXPECT_NE(remote.log().find("0 reconnects"), std::string::npos) << remote.log();
  const process_result status = daemon.run({"--timeout", "5000", "-s"});
  EXPECT_EQ(status.status, 0) << status.output << status.errors;
}

TEST_F(feed_e2e, promtool_accepts_the_metrics) {
  feed_process feed({"-d", "emu", "--output", "/dev/null", "-v", "--metrics", "127.0.0.1:0"});
  const int port = metrics_port(feed.wait_for("metrics at http://"));
  feed.wait_for("supplied [0-9]+ bytes");
  const std::string text = get_metrics(port);
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0);
  std::ofstream(path("metrics")) << text;
  const process_result checked = shell("promtool check metrics < '" + path("metrics") + "'");
  EXPECT_EQ(checked.status, 0) << checked.output << checked.errors << text;
  EXPECT_EQ(metric(text, "zuv_feed_device_up"), 1) << text;
  EXPECT_GT(metric(text, "zuv_feed_supplied_bytes_total"), 0) << text;
  EXPECT_GT(metric(text, "zuv_device_generated_bytes"), 0) << text;
}

TEST_F(feed_e2e, a_stop_ends_the_run_within_a_second_whatever_holds_it_up) {
  // The bound is the behaviour: a stop is seen within a second. 5 s leaves a busy machine room;
  // before, a reader that stopped reading held zuv-feed forever and a silent device for its
  // whole 30 s timeout.

  // A FIFO whose reader opened it and reads nothing: the first window fills it, and zuv-feed
  // waits to write the rest.
  {
    SCOPED_TRACE("a stalled reader");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    feed_process feed({"-d", "emu:seed=7", "--output", path("fifo")});
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    feed.wait_for("device emu:seed=7 open");
    int held = 0;
    for (int i = 0; i < 6000 && held < capacity && feed.running(); ++i) {
      ioctl(reader, FIONREAD, &held);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(held, capacity) << feed.log();
    feed.signal(SIGTERM);
    double seconds = 0;
    EXPECT_EQ(feed.wait(30000, seconds), 0) << feed.log();
    EXPECT_LT(seconds, 5.0) << feed.log();
    EXPECT_NE(feed.log().find("statistics: device"), std::string::npos) << feed.log();
    // What reached the FIFO is the device's stream from its start: a checked window.
    std::string fed(static_cast<size_t>(capacity), '\0');
    ASSERT_EQ(read(reader, fed.data(), fed.size()), capacity);
    close(reader);
    EXPECT_TRUE(fed == reference_stream("emu:seed=7", fed.size(), path("reference")));
  }

  // A device on the network that takes the greeting and never answers, with a long timeout: the
  // library's call lasts 30 s.
  {
    SCOPED_TRACE("a silent device");
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string device = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    feed_process feed({"-i", "tcpudp", "-d", device, "--timeout", "30000", "--output", path("silent")});
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    const int host = accept(listener, nullptr, nullptr);
    ASSERT_GE(host, 0);
    p = {host, POLLIN, 0};
    char greeting[64];
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    ASSERT_GT(recv(host, greeting, sizeof greeting, 0), 0);
    feed.signal(SIGTERM);
    double seconds = 0;
    EXPECT_EQ(feed.wait(60000, seconds), 0) << feed.log();
    EXPECT_LT(seconds, 5.0) << feed.log();
    EXPECT_NE(feed.log().find("statistics: device down, 0 bytes supplied"), std::string::npos) << feed.log();
    close(host);
    close(listener);
  }
}

TEST_F(feed_e2e, sighup_in_the_start_up_wait_opens_the_device_again_at_once) {
  // The device's start-up test runs for a minute from the daemon's power-up: zuv-feed asks its
  // status every 0.1 s meanwhile.
  emulator_daemon daemon(transport::tcp, root.string(), "seed=3,startup_ms=60000");
  ASSERT_TRUE(daemon.serving());
  const long long before = bytes_read_by(daemon.pid());
  std::vector<std::string> arguments = daemon.device_arguments();
  arguments.insert(arguments.end(), {"--output", "/dev/null"});
  feed_process feed(arguments);
  // The greeting and a few status requests (13 bytes each) have come: it is in the wait.
  for (int i = 0; i < 3000 && bytes_read_by(daemon.pid()) < before + 5 * 13; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(bytes_read_by(daemon.pid()), before + 5 * 13);
  feed.signal(SIGHUP);
  // Before, the request went unheard (and the device was asked its status without a pause) until
  // the start-up test ended, most of a minute later.
  EXPECT_NE(feed.wait_for("reopening the device", 20000), "");
  EXPECT_EQ(feed.log().find(" open: postprocess"), std::string::npos) << feed.log();
  feed.signal(SIGTERM);
  double seconds = 0;
  EXPECT_EQ(feed.wait(30000, seconds), 0) << feed.log();
  EXPECT_LT(seconds, 5.0) << feed.log();
}

TEST_F(feed_e2e, a_device_another_host_holds_is_busy_not_lost) {
  emulator_daemon daemon(transport::tcp, root.string(), "seed=9,startup_ms=0", {"--idle-timeout", "0"});
  ASSERT_TRUE(daemon.serving());
  const std::string& served = daemon.address();
  const size_t colon = served.rfind(':');
  // The other host connects first and keeps the device.
  const int holder = connect_to(served.substr(0, colon), std::stoi(served.substr(colon + 1)));
  ASSERT_GE(holder, 0);
  // A device timeout long enough for a loaded machine: this is about a busy device, not a slow one.
  std::vector<std::string> arguments = daemon.device_arguments();
  arguments.insert(arguments.end(),
                   {"--output", "/dev/null", "-v", "--metrics", "127.0.0.1:0", "--timeout", "10000"});
  feed_process feed(arguments);
  const int port = metrics_port(feed.wait_for("metrics at http://"));
  feed.wait_for("device busy \\(held by another host\\); trying again in 0\\.5 s");
  feed.wait_for("device busy \\(held by another host\\); trying again in 1\\.0 s");
  const std::string held = get_metrics(port);
  EXPECT_EQ(metric(held, "zuv_feed_device_busy"), 1) << held;
  EXPECT_EQ(metric(held, "zuv_feed_device_up"), 0) << held;
  EXPECT_EQ(metric(held, "zuv_feed_reconnects_total"), 0) << held;
  // The holder lets go: the device opens and supply starts, with no reopening counted.
  close(holder);
  feed.wait_for("device .* open: postprocess");
  feed.wait_for("supplied [0-9]+ bytes");
  const std::string freed = get_metrics(port);
  EXPECT_EQ(metric(freed, "zuv_feed_device_busy"), 0) << freed;
  EXPECT_EQ(metric(freed, "zuv_feed_device_up"), 1) << freed;
  EXPECT_EQ(metric(freed, "zuv_feed_reconnects_total"), 0) << freed;
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0) << feed.log();
  EXPECT_EQ(feed.log().find("lost"), std::string::npos) << feed.log();
  EXPECT_EQ(feed.log().find("failed"), std::string::npos) << feed.log();
}

TEST_F(feed_e2e, pauses_after_withheld_windows_do_not_lose_a_link_that_drops_idle_hosts) {
  // A biased source fails its bit count test often enough that every window is withheld; the
  // daemon drops a host idle for 0.3 s, shorter than the pauses of 0.5 s and 1 s that follow.
  emulator_daemon daemon(transport::tcp, root.string(), "seed=5,startup_ms=0,bias=250", {"--idle-timeout", "300"});
  ASSERT_TRUE(daemon.serving());
  // A device timeout long enough for a loaded machine: a link lost to the idle limit fails at once.
  std::vector<std::string> arguments = daemon.device_arguments();
  arguments.insert(arguments.end(), {"--output", path("fed"), "-v", "--timeout", "10000"});
  feed_process feed(arguments);
  for (int i = 0; i < 3; ++i) feed.wait_for("withheld [0-9]+ bytes");
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0) << feed.log();
  EXPECT_EQ(feed.log().find("lost"), std::string::npos) << feed.log();
  EXPECT_NE(feed.log().find("statistics: device down, 0 bytes supplied"), std::string::npos) << feed.log();
  EXPECT_NE(feed.log().find(" 0 reconnects"), std::string::npos) << feed.log();
  EXPECT_EQ(file_size(path("fed")), 0u);
}

TEST_F(feed_e2e, the_metrics_endpoint_answers_a_scrape_behind_a_hundred_idle_connections) {
  feed_process feed({"-d", "emu", "--output", "/dev/null", "--metrics", "127.0.0.1:0"});
  const int port = metrics_port(feed.wait_for("metrics at http://"));
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connect_to("127.0.0.1", port));
  // The bound is the behaviour: before, each idle connection held the endpoint for 2 s, one
  // after the other, and the scrape waited 200 s.
  const auto start = std::chrono::steady_clock::now();
  const std::string text = get_metrics(port);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 5.0);
  EXPECT_GE(metric(text, "zuv_feed_device_up"), 0) << text;
  for (const int fd : idle) {
    EXPECT_GE(fd, 0);
    close(fd);
  }
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0) << feed.log();
}

TEST_F(feed_e2e, the_metrics_endpoint_answers_each_kind_of_request) {
  feed_process feed({"-d", "emu", "--output", "/dev/null", "--metrics", "127.0.0.1:0"});
  const int port = metrics_port(feed.wait_for("metrics at http://"));
  const struct {
    const char* name;
    std::string request;
    bool cut_off;        // the client sends no more after it
    const char* status;  // the response's first line
    bool metrics;        // the body holds the metrics
  } cases[] = {
      {"GET", "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", false, "HTTP/1.1 200 OK", true},
      {"HEAD", "HEAD /metrics HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK", false},
      {"another path", "GET / HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 Not Found", false},
      {"another method", "POST /metrics HTTP/1.1\r\n\r\n", false, "HTTP/1.1 405 Method Not Allowed", false},
      {"no request line", "GET\r\n\r\n", false, "HTTP/1.1 400 Bad Request", false},
      {"headers past 8 KiB", "GET /metrics HTTP/1.1\r\nX-Padding: " + std::string(16384, 'a'), false,
       "HTTP/1.1 400 Bad Request", false},
      {"cut off before its end", "GET /metrics HTTP/1.1\r\nHost: localhost\r\n", true,
       "HTTP/1.1 400 Bad Request", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = http_exchange(c.request, port, "127.0.0.1", c.cut_off);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status) << response;
    EXPECT_EQ(response.find("zuv_feed_device_up") != std::string::npos, c.metrics) << response;
  }
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0) << feed.log();
}

TEST_F(feed_e2e, metrics_on_ipv6_loopback_show_the_address_in_brackets) {
  const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool ipv6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (probe >= 0) close(probe);
  if (!ipv6) GTEST_SKIP() << "this machine has no IPv6 loopback";
  feed_process feed({"-d", "emu", "--output", "/dev/null", "--metrics", "[::1]:0"});
  const std::string line = feed.wait_for("metrics at http://");
  EXPECT_TRUE(std::regex_search(line, std::regex("metrics at http://\\[::1\\]:[0-9]+/metrics$"))) << line;
  EXPECT_GE(metric(get_metrics(metrics_port(line), "::1"), "zuv_feed_device_up"), 0);
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0) << feed.log();
}

TEST_F(feed_e2e, output_files_are_private_and_planted_ones_are_refused) {
  if (getuid() != 0) GTEST_SKIP() << "planting another user's file takes root";
  // A folder that anyone may write to, as /tmp is, and in it what another user could plant: a
  // symbolic link to root's file, a file and a FIFO of their own.
  const std::string shared = path("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  std::ofstream(path("secret")) << "root's own";
  ASSERT_EQ(symlink(path("secret").c_str(), (shared + "/link").c_str()), 0);
  std::ofstream(shared + "/planted") << "someone else's";
  ASSERT_EQ(mkfifo((shared + "/fifo").c_str(), 0666), 0);
  for (const char* name : {"/link", "/planted", "/fifo"}) {
    ASSERT_EQ(lchown((shared + name).c_str(), 65534, 65534), 0) << name;  // nobody
  }
  const struct {
    const char* name;
    const char* reason;
  } refused[] = {
      {"/link", "it is a symbolic link"},
      {"/planted", "it belongs to another user (uid 65534)"},
      {"/fifo", "it belongs to another user (uid 65534)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Before, each was opened: the link's target and the file emptied and written, the FIFO
    // waited on for a reader.
    const process_result run = zuv_feed({"-d", "emu", "--output", shared + c.name, "--bytes", "1000"}, 20000);
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(run.errors.find(c.reason), std::string::npos) << run.errors;
  }
  EXPECT_EQ(contents(path("secret")), "root's own");
  EXPECT_EQ(contents(shared + "/planted"), "someone else's");

  // A new file is for its owner alone, whatever the umask lets through; a folder reached through
  // a symbolic link is followed, only the last component is the file's own.
  ASSERT_EQ(symlink(shared.c_str(), path("shared-link").c_str()), 0);
  const process_result made =
      shell("umask 022; \"$ZUV_FEED\" -d emu --output '" + path("shared-link/new") + "' --bytes 1000", 60000);
  EXPECT_EQ(made.status, 0) << made.errors;
  struct stat st {};
  ASSERT_EQ(stat((shared + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 1000);
}

TEST_F(feed_e2e, an_output_file_is_left_alone_until_everything_else_is_ready) {
  std::ofstream(path("kept")) << "kept";
  // A port that is taken.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const struct {
    std::string metrics;
    int status;
  } cases[] = {
      {"bogus", 2},                                                      // a usage error
      {"127.0.0.1:" + std::to_string(ntohs(address.sin_port)), 1},  // cannot listen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metrics);
    const process_result run = zuv_feed({"-d", "emu", "--output", path("kept"), "--metrics", c.metrics}, 60000);
    EXPECT_EQ(run.status, c.status) << run.errors;
    EXPECT_EQ(contents(path("kept")), "kept");
  }
  close(taken);
}

TEST_F(feed_e2e, a_fake_device_that_says_it_is_healthy_is_withheld_and_never_credited) {
  // It answers healthy with the factory configuration and streams a constant byte or a repeating
  // 8-byte word: the host's own tests on the bytes withhold every window.
  const bool as_root = getuid() == 0;
  for (const std::string pattern : {std::string("\xA5"), std::string("ATTACKER")}) {
    for (const char* sink : {"--output", "--kernel"}) {
      SCOPED_TRACE(pattern + " " + sink);
      if (std::string(sink) == "--kernel" && !as_root) continue;  // the kernel's pool takes root
      fake_device fake(pattern);
      std::vector<std::string> arguments = fake.tool_arguments();
      arguments.insert(arguments.end(), {sink, "-v", "--metrics", "127.0.0.1:0"});
      if (std::string(sink) == "--output") {
        arguments.insert(arguments.end() - 3, path("fed"));
      } else {
        arguments.insert(arguments.end(), {"--interval", "1"});
      }
      feed_process feed(arguments);
      const std::string first = feed.wait_for("metrics at http://|cannot feed the kernel");
      if (first.find("cannot feed the kernel") != std::string::npos) {
        EXPECT_EQ(feed.wait(), 1);
        continue;  // adding to the kernel's pool is not permitted here
      }
      const int port = metrics_port(first);
      feed.wait_for("withheld [0-9]+ bytes: the host's tests failed on the bytes received");
      feed.wait_for("withheld [0-9]+ bytes: the host's tests failed on the bytes received");
      const std::string text = get_metrics(port);
      feed.signal(SIGTERM);
      EXPECT_EQ(feed.wait(), 0) << feed.log();
      EXPECT_EQ(supplied_in(feed.log()), 0u) << feed.log();
      EXPECT_EQ(metric(text, "zuv_feed_supplied_bytes_total"), 0) << text;
      EXPECT_EQ(metric(text, "zuv_feed_entropy_credited_bytes_total"), 0) << text;
      EXPECT_GT(metric(text, "zuv_feed_host_test_failures_total{test=\"adaptive_proportion\"}"), 0) << text;
      if (std::string(sink) == "--output") EXPECT_EQ(file_size(path("fed")), 0u);
    }
  }
}

TEST_F(feed_e2e, a_biased_source_feeds_the_kernel_nothing) {
  // bias=250 fails the device's health tests 30 times as often as a healthy source: in a feed of 64
  // bytes too rarely to show, in the 64 KiB of the device's output that each feed is judged with
  // often enough.
  if (getuid() != 0) GTEST_SKIP() << "the kernel's pool takes root";
  feed_process feed({"-d", "emu:bias=250", "--kernel", "--allow-emulated", "--interval", "1", "-v"});
  const std::string first = feed.wait_for("withheld [0-9]+ bytes|supplied [0-9]+ bytes|cannot feed the kernel");
  if (first.find("cannot feed the kernel") != std::string::npos) {
    EXPECT_EQ(feed.wait(), 1);
    GTEST_SKIP() << "adding to the kernel's pool is not permitted here: " << first;
  }
  feed.wait_for("withheld 64 bytes: [0-9]+ health test failures over the device's last");
  feed.wait_for("withheld 64 bytes: [0-9]+ health test failures over the device's last");
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0) << feed.log();
  EXPECT_EQ(supplied_in(feed.log()), 0u) << feed.log();
  EXPECT_NE(feed.log().find(" 0 bits credited"), std::string::npos) << feed.log();
}

TEST_F(feed_e2e, a_path_that_is_no_serial_device_ends_the_run_at_once) {
  // Neither busy nor lost: no pause would make /dev/null, a folder or a file a device.
  std::ofstream(path("file")) << "not a device";
  for (const std::string& device : {std::string("/dev/null"), root.string(), path("file")}) {
    SCOPED_TRACE(device);
    const process_result run = zuv_feed({"-d", device, "--output", "/dev/null", "--timeout", "10000"}, 60000);
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(run.errors.find("it is not a serial device (result -12)"), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find("opening it again"), std::string::npos) << run.errors;
  }
}

}  // namespace
