// zuv-emulator against hosts that misbehave: hosts that never read, hosts that go idle, bursts of
// requests, and over UDP senders that did not greet or cannot receive at the address they give.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "device/zuv.h"
#include "protocol/frame.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/emulator_daemon.h"

namespace {

using bytes = std::vector<uint8_t>;
using zuv::wire_op;

bytes request(wire_op op, uint16_t sequence, const bytes& payload = {}) {
  bytes wire(zuv::max_wire_frame);
  wire.resize(zuv::encode_frame(zuv::frame_type::request, static_cast<uint8_t>(op), sequence, payload.data(),
                                payload.size(), wire.data(), true));
  return wire;
}

// Connects to "HOST:PORT" on loopback with a socket of `type`; -1 on failure.
int connect_to(const std::string& address, int type) {
  const size_t colon = address.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits until `fd` reports one of `events`, up to a limit that only a broken daemon reaches.
bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 60000) == 1 && (p.revents & events) != 0;
}

enum class attack { never_reads_tcp, never_reads_pty, one_shot_burst_tcp, idle_tcp };

struct attack_case {
  const char* name;
  attack kind;
};

class never_reading_host : public e2e, public testing::WithParamInterface<attack_case> {};

// The attacker fills the daemon until it stops taking requests; the daemon's memory stays small,
// the attacker loses the device after the idle limit, and the next host is served.
TEST_P(never_reading_host, holds_the_daemon_to_its_bounds_and_loses_the_device_when_idle) {
  const attack kind = GetParam().kind;
  const bool pty = kind == attack::never_reads_pty;
  // The idle limit is the test's: long enough that the tool's own runs never meet it.
  emulator_daemon daemon(pty ? transport::serial : transport::tcp, root.string(), "startup_ms=0",
                         {"--idle-timeout", "3000"});
  ASSERT_TRUE(daemon.serving());

  const int attacker = pty ? open(daemon.address().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)
                           : connect_to(daemon.address(), SOCK_STREAM);
  ASSERT_GE(attacker, 0);
  fcntl(attacker, F_SETFL, O_NONBLOCK);
  if (!pty) {
    // The device is taken: the next host is turned away at once.
    const process_result turned_away = daemon.run({"-s"});
    EXPECT_EQ(turned_away.status, 1);
    EXPECT_TRUE(turned_away.output.ends_with("return=-7\n")) << turned_away.output;
  }
  if (kind != attack::idle_tcp) {
    // Two million status requests (38 MB), or one burst of 5,000 one-shot reads of 65535 bytes
    // (95 kB), written until the daemon stops taking them.
    const bool burst = kind == attack::one_shot_burst_tcp;
    bytes requests;
    for (int i = 0; i < (burst ? 5000 : 1000); ++i) {
      const bytes one = burst ? request(wire_op::start, static_cast<uint16_t>(i), {1, 0, 0, 0, 0xFF, 0xFF})
                              : request(wire_op::get_status, static_cast<uint16_t>(i));
      requests.insert(requests.end(), one.begin(), one.end());
    }
    const size_t total = burst ? requests.size() : 2000 * requests.size();
    for (size_t written = 0; written < total;) {
      const size_t at = written % requests.size();
      // A socket is written without SIGPIPE: on a slow machine the daemon may let the attacker go
      // for idleness before it has written everything.
      const ssize_t n = pty ? write(attacker, requests.data() + at, requests.size() - at)
                            : send(attacker, requests.data() + at, requests.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      if (!pty && (errno == EPIPE || errno == ECONNRESET)) break;
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      // A daemon that stops taking requests leaves the line full; one that takes them all (no
      // bound) drains it, and the whole attack goes in.
      pollfd p{attacker, POLLOUT, 0};
      if (poll(&p, 1, 500) == 0) break;
    }
    // Whatever went in: wait for the daemon to stop growing before it is measured below.
    for (long before = -1, now = peak_resident_kib(daemon.pid()); now != before;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      before = now;
      now = peak_resident_kib(daemon.pid());
    }
  }

  // The attacker neither sends nor reads any more: after the idle limit the daemon lets it go
  // (a TCP connection closed, a pseudo-terminal replaced).
  ASSERT_TRUE(wait_for(attacker, pty ? POLLHUP : POLLRDHUP)) << "the daemon kept the idle host";
  const long peak_kib = peak_resident_kib(daemon.pid());
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 64 * 1024) << "the daemon's memory grew with the attack";

  const process_result served = daemon.run({"-s", "-v"});
  EXPECT_EQ(served.status, 0) << served.output;
  EXPECT_NE(served.output.find("## QRNG STATUS:"), std::string::npos) << served.output;
  close(attacker);
  EXPECT_TRUE(daemon.stop());
}

INSTANTIATE_TEST_SUITE_P(attacks, never_reading_host,
                         testing::Values(attack_case{"tcp_status_flood", attack::never_reads_tcp},
                                         attack_case{"pty_status_flood", attack::never_reads_pty},
                                         attack_case{"tcp_one_shot_burst", attack::one_shot_burst_tcp},
                                         attack_case{"tcp_idle", attack::idle_tcp}),
                         [](const testing::TestParamInfo<attack_case>& info) { return info.param.name; });

// A UDP peer of the daemon: sends frames and takes the answers, counting the bytes each way.
class udp_peer {
 public:
  explicit udp_peer(const std::string& device) : fd_(connect_to(device, SOCK_DGRAM)) {}
  ~udp_peer() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(const bytes& datagram) {
    sent_ += datagram.size();
    ::send(fd_, datagram.data(), datagram.size(), 0);
  }
  /// The next frame that arrives within `limit_ms`.
  std::optional<bytes> answer(int limit_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, limit_ms) != 1) return std::nullopt;
    bytes datagram(2048);
    const ssize_t n = recv(fd_, datagram.data(), datagram.size(), 0);
    if (n <= 0) return std::nullopt;
    received_ += static_cast<size_t>(n);
    std::optional<bytes> payload;
    zuv::frame_decoder decoder;
    decoder.feed(datagram.data(), static_cast<size_t>(n), [&](const zuv::frame& f) {
      if (f.type == zuv::frame_type::response) payload = bytes(f.payload, f.payload + f.length);
    });
    return payload;
  }
  /// Takes what has arrived already, without waiting.
  void drain() {
    bytes datagram(65536);
    for (ssize_t n; (n = recv(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT)) > 0;) {
      received_ += static_cast<size_t>(n);
    }
  }
  /// Greets the device as a host does: the cookie, then the greeting that echoes it.
  bool greet(uint16_t sequence) {
    send(request(wire_op::hello, sequence));
    const std::optional<bytes> cookie = answer();
    if (!cookie || cookie->size() != zuv::greeting_cookie_size) return false;
    send(request(wire_op::hello, static_cast<uint16_t>(sequence + 1), *cookie));
    const std::optional<bytes> welcome = answer();
    return welcome && welcome->empty();
  }
  size_t sent() const { return sent_; }
  size_t received() const { return received_; }

 private:
  int fd_;
  size_t sent_ = 0;
  size_t received_ = 0;
};

TEST_F(e2e, over_udp_only_the_host_that_greeted_is_heard_and_an_unchecked_address_gets_little) {
  emulator_daemon daemon(transport::udp, root.string(), "startup_ms=0");
  ASSERT_TRUE(daemon.serving());
  udp_peer host(daemon.address());
  udp_peer other(daemon.address());
  ASSERT_TRUE(host.ok() && other.ok());
  ASSERT_TRUE(host.greet(100));
  host.send(request(wire_op::get_config, 102));
  const std::optional<bytes> config = host.answer();
  ASSERT_TRUE(config && config->size() == sizeof(zuv_config));

  // Another port: a greeting with a configuration write and a start in one datagram, the host's
  // own cookie, a bare configuration write, a one-shot read of 65535 bytes and its repeat with
  // a bitmap, each as they would take over the session or draw a flood of answers.
  zuv_config off{};
  std::memcpy(&off, config->data(), sizeof off);
  off.repetition_count = off.adaptive_proportion = off.bit_count = 0;
  const bytes written(reinterpret_cast<const uint8_t*>(&off), reinterpret_cast<const uint8_t*>(&off) + sizeof off);
  bytes takeover = request(wire_op::hello, 1);
  for (const bytes& more : {request(wire_op::set_config, 2, written), request(wire_op::start, 3, {0, 0, 0, 0, 0, 0})}) {
    takeover.insert(takeover.end(), more.begin(), more.end());
  }
  const bytes one_shot = {1, 0, 0, 0, 0xFF, 0xFF};
  bytes repeat = one_shot;
  repeat.resize(one_shot.size() + zuv::datagram_bitmap_size);
  const std::vector<bytes> attempts = {takeover,
                                       request(wire_op::hello, 4, bytes(zuv::greeting_cookie_size, 0)),
                                       request(wire_op::set_config, 5, written),
                                       request(wire_op::start, 6, one_shot),
                                       request(wire_op::start, 6, repeat),
                                       request(wire_op::hello, 7)};
  for (const bytes& attempt : attempts) other.send(attempt);
  // The host's next answer comes after everything the daemon did with the datagrams before it.
  host.send(request(wire_op::get_config, 103));
  const std::optional<bytes> after = host.answer();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *config) << "another port changed the host's configuration";
  other.drain();
  EXPECT_EQ(other.received(), 0u) << "another port was answered while the session lives";

  // The tool, from another address too, is not served while the session lives.
  const process_result refused = daemon.run({"--timeout", "200", "-s"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.output.ends_with("return=-4\n")) << refused.output;

  // Once the host has said goodbye, the other port, which never echoes its cookie, draws at most
  // 3 times what it sends (its challenges) and still changes nothing.
  host.send(request(wire_op::bye, 104));
  ASSERT_TRUE(host.answer());
  for (const bytes& attempt : attempts) other.send(attempt);
  const process_result served = daemon.run({"-s", "-g", "-v"});
  EXPECT_EQ(served.status, 0) << served.output;
  EXPECT_NE(served.output.find(" bit_count:              1\n"), std::string::npos) << served.output;
  other.drain();
  EXPECT_GT(other.received(), 0u) << "a greeting with no session got no cookie";
  EXPECT_LE(other.received(), 3 * other.sent());
}

TEST_F(e2e, a_stop_signal_ends_the_daemon_while_its_device_waits_for_its_generator) {
  // A generator of 1 byte/s: the one-shot read makes the device wait its whole 10 s timeout.
  emulator_daemon daemon(transport::tcp, root.string(), "startup_ms=0,pool_size=0,pool_rate=1");
  ASSERT_TRUE(daemon.serving());
  const long long before = bytes_read_by(daemon.pid());
  std::vector<std::string> words = daemon.device_arguments();
  words.insert(words.end(), {"--timeout", "30000", "-r", "60000", "-o", path("out.bin")});
  background_process tool(ZUV_CLI_PATH, words);
  // The greeting is answered and the read request taken: the device is waiting, or about to.
  const size_t greeting_and_read = request(wire_op::hello, 0).size() + request(wire_op::start, 0, bytes(6)).size();
  while (bytes_read_by(daemon.pid()) < before + static_cast<long long>(greeting_and_read) && tool.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(daemon.stop(5000)) << "SIGTERM waited for the device";
  const process_result run = tool.wait();
  EXPECT_EQ(run.status, 1);
}

TEST_F(e2e, the_daemon_serves_only_loopback_unless_told_otherwise) {
  for (const char* link : {"--tcp", "--udp"}) {
    for (const char* address : {"0.0.0.0:0", "[::]:0"}) {
      const process_result run = run_process(ZUV_EMULATOR_PATH, {link, address}, 30000);
      EXPECT_EQ(run.status, 1) << link << " " << address;
      EXPECT_EQ(run.output, "");
      EXPECT_NE(run.errors.find("is not a loopback address"), std::string::npos) << run.errors;
      EXPECT_NE(run.errors.find("--allow-remote"), std::string::npos) << run.errors;
    }
  }
}

}  // namespace
