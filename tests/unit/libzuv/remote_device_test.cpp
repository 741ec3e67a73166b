// The host's remote device against the device's end of the protocol, over a socketpair.
#include "libzuv/remote_device.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "daemon/daemon.h"
#include "emulated/emulated_device.h"

namespace {

using namespace std::chrono_literals;

// An emulated device served on one end of a socketpair by the daemon's loop, in a thread.
class served_device {
 public:
  explicit served_device(const std::string& settings_text) {
    std::string error;
    EXPECT_TRUE(zuv::parse_emulator_settings(settings_text, settings_, error)) << error;
    device_ = std::make_unique<zuv::emulated_device>(settings_, 10s);
    server_ = std::make_unique<zuv::device_server>(*device_, settings_);
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    host_fd_ = fds[0];
    device_fd_ = fds[1];
    signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this] {
      zuv::serve_stream(*server_, device_fd_, -1, std::chrono::milliseconds(0), false);
      close(device_fd_);
    });
  }
  ~served_device() {
    remote_.reset();  // closes the host's end, which ends the serving loop
    if (host_fd_ >= 0) close(host_fd_);
    thread_.join();
  }

  zuv::remote_device& connect(std::chrono::milliseconds timeout = 1000ms, size_t max_read_size = 1760) {
    remote_ = std::make_unique<zuv::remote_device>(zuv::link_from_descriptor(host_fd_), timeout, max_read_size);
    host_fd_ = -1;
    return *remote_;
  }
  zuv::emulated_device& device() { return *device_; }

 private:
  zuv::emulator_settings settings_;
  std::unique_ptr<zuv::emulated_device> device_;
  std::unique_ptr<zuv::device_server> server_;
  std::unique_ptr<zuv::remote_device> remote_;
  int host_fd_ = -1;
  int device_fd_ = -1;
  std::thread thread_;
};

TEST(remote_device, every_operation_crosses_the_link) {
  served_device served("startup_ms=0,link_garbage=40");  // garbage before every answer too
  zuv::remote_device& remote = served.connect();
  ASSERT_EQ(remote.hello(), 0);
  zuv_status status{};
  ASSERT_EQ(remote.get_status(status), 0);
  EXPECT_EQ(+status.ready_bytes, 4096);
  zuv_info info{};
  ASSERT_EQ(remote.get_info(info), 0);
  EXPECT_STREQ(info.serial, "EMU-0000-0001");
  zuv_config config{};
  ASSERT_EQ(remote.get_config(config), 0);
  config.block_size = 777;
  ASSERT_EQ(remote.set_config(config), 0);
  EXPECT_EQ(remote.set_config(zuv_config{}), ZUV_ERR_NACK);
  zuv_config read_back{};
  ASSERT_EQ(remote.get_config(read_back), 0);
  EXPECT_EQ(std::memcmp(&read_back, &config, sizeof config), 0);
  uint8_t one_shot[65535];
  EXPECT_EQ(remote.start(1, one_shot, 0), ZUV_ERR_NACK);
  ASSERT_EQ(remote.start(1, one_shot, 3000), 0);
  ASSERT_EQ(remote.hash_test_init(), 0);
  ASSERT_EQ(remote.hash_test_accumulate(reinterpret_cast<const uint8_t*>("abc"), 3), 0);
  uint8_t digest[32];
  ASSERT_EQ(remote.hash_test_digest(digest), 0);
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
  zuv_update_status update{};
  ASSERT_EQ(remote.update_init(4, update), 0);
  ASSERT_EQ(remote.update_chunk(reinterpret_cast<const uint8_t*>("\x01\x02\x03\x04"), 4, update), 0);
  EXPECT_EQ(+update.status, 2);
  EXPECT_EQ(+update.remaining, 0);
  ASSERT_EQ(remote.reset(), 0);
  zuv_statistics statistics{};
  ASSERT_EQ(remote.get_statistics(statistics), 0);
  EXPECT_EQ(+statistics.generated_bytes, 3000u);
}

TEST(remote_device, refused_status_between_continuous_reads_loses_no_byte) {
  served_device served("startup_ms=0");
  zuv::remote_device& remote = served.connect(1000ms, 700);
  ASSERT_EQ(remote.hello(), 0);
  std::vector<uint8_t> first(1 << 20), second(100000);
  EXPECT_EQ(remote.read_continuous(first.data(), 16), ZUV_ERR_NACK);  // not started yet
  ASSERT_EQ(remote.start(0, nullptr, 0), 0);
  ASSERT_EQ(remote.read_continuous(first.data(), static_cast<uint32_t>(first.size())), 0);
  zuv_status status{};
  EXPECT_EQ(remote.get_status(status), ZUV_ERR_NACK);
  ASSERT_EQ(remote.read_continuous(second.data(), static_cast<uint32_t>(second.size())), 0);
  ASSERT_EQ(remote.stop(), 0);
  // The device generated exactly the bytes the host received: none lost, none sent twice.
  zuv_statistics statistics{};
  ASSERT_EQ(remote.get_statistics(statistics), 0);
  EXPECT_EQ(+statistics.generated_bytes, first.size() + second.size());
  EXPECT_NE(std::memcmp(first.data(), second.data(), second.size()), 0);
  // Every read call of the link asked for at most max_read_size bytes, and it took many.
  EXPECT_EQ(remote.counters().largest_read, 700u);
  EXPECT_GT(remote.counters().read_calls, (first.size() + second.size()) / 700);
}

TEST(remote_device, forced_results_cross_the_link) {
  served_device served("get_status=-3,get_info=0,update_chunk=7");
  zuv::remote_device& remote = served.connect();
  ASSERT_EQ(remote.hello(), 0);
  zuv_status status{};
  status.ready_bytes = 55;
  EXPECT_EQ(remote.get_status(status), -3);
  EXPECT_EQ(+status.ready_bytes, 55);
  zuv_info info{};
  info.core_version = 9;
  EXPECT_EQ(remote.get_info(info), 0);
  EXPECT_EQ(+info.core_version, 0u);  // a forced success still answers with a whole record, of zeros
  zuv_update_status update{};
  EXPECT_EQ(remote.update_chunk(reinterpret_cast<const uint8_t*>("x"), 1, update), 7);
}

TEST(remote_device, open_refused_by_a_forced_init) {
  served_device served("init=-3");
  EXPECT_EQ(served.connect().hello(), -3);
}

TEST(remote_device, a_stalled_device_times_out_each_command) {
  served_device served("link_stall=1");  // answers the greeting, then nothing
  zuv::remote_device& remote = served.connect(150ms);
  ASSERT_EQ(remote.hello(), 0);
  zuv_status status{};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(remote.get_status(status), ZUV_ERR_TIMEOUT);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 140ms);
  EXPECT_LT(waited, 2s);
}

TEST(remote_device, after_a_timeout_the_device_is_lost_and_nothing_more_is_sent) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  zuv::remote_device remote(zuv::link_from_descriptor(fds[0]), 50ms, 1760);
  zuv_status status{};
  EXPECT_EQ(remote.get_status(status), ZUV_ERR_TIMEOUT);  // the device side never answers
  EXPECT_EQ(remote.reset(), ZUV_ERR_TIMEOUT);
  EXPECT_EQ(remote.get_status(status), ZUV_ERR_TIMEOUT);
  // Only the first request reached the device.
  uint8_t received[4096];
  const ssize_t n = recv(fds[1], received, sizeof received, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  std::vector<uint8_t> ops;
  zuv::frame_decoder decoder;
  decoder.feed(received, static_cast<size_t>(n), [&](const zuv::frame& f) { ops.push_back(f.op); });
  EXPECT_EQ(ops, std::vector<uint8_t>{static_cast<uint8_t>(zuv::wire_op::get_status)});
  close(fds[1]);
}

TEST(remote_device, a_dropped_link_fails_the_read) {
  served_device served("startup_ms=0,continuous=1,link_drop=300000");
  zuv::remote_device& remote = served.connect();
  ASSERT_EQ(remote.hello(), 0);
  std::vector<uint8_t> buffer(1 << 20);
  EXPECT_EQ(remote.read_continuous(buffer.data(), static_cast<uint32_t>(buffer.size())), ZUV_ERR_LINK);
}

// A device on the other end of a socketpair that answers a continuous read with valid data
// frames of `piece` bytes (byte k of the stream is k % 251), one every `interval`, then the
// closing response; it ends when the host has gone.
void serve_paced_stream(int fd, size_t piece, std::chrono::milliseconds interval) {
  zuv::frame_decoder decoder;
  std::vector<uint8_t> in(4096);
  zuv::frame request{};
  uint32_t size = 0;
  bool asked = false;
  while (!asked) {
    const ssize_t n = read(fd, in.data(), in.size());
    if (n <= 0) return;
    decoder.feed(in.data(), static_cast<size_t>(n), [&](const zuv::frame& f) {
      if (f.op != static_cast<uint8_t>(zuv::wire_op::read_continuous) || f.length != 4) return;
      request = f;
      size = zuv::get_u32(f.payload);
      asked = true;
    });
  }
  std::vector<uint8_t> wire(zuv::max_wire_frame);
  std::vector<uint8_t> payload;
  for (uint32_t offset = 0; offset <= size; offset += static_cast<uint32_t>(piece)) {
    const size_t bytes = std::min<size_t>(piece, size - offset);
    payload.assign(4 + bytes, 0);
    zuv::put_u32(payload.data(), offset);
    for (size_t k = 0; k < bytes; ++k) payload[4 + k] = static_cast<uint8_t>((offset + k) % 251);
    const bool last = bytes == 0;
    const size_t length =
        zuv::encode_frame(last ? zuv::frame_type::response : zuv::frame_type::data, request.op,
                          request.sequence, payload.data(), last ? 0 : payload.size(), wire.data(), last);
    if (send(fd, wire.data(), length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return;
    if (last) return;
    std::this_thread::sleep_for(interval);
  }
}

// Each piece of the stream restarts the device's clock, but a call also has an overall deadline
// that grows with the bytes it moves: a device that trickles the answer fails the read long
// before it would end, and one that keeps a steady pace, slow as it is, completes it.
TEST(remote_device, a_call_has_an_overall_deadline_that_grows_with_its_bytes) {
  constexpr auto timeout = 300ms;
  const struct {
    const char* name;
    uint32_t size;
    size_t piece;
    std::chrono::milliseconds interval;
    int32_t expected;
  } cases[] = {
      // One byte every 200 ms: the whole answer would take 9.6 s.
      {"trickle", 48, 1, 200ms, ZUV_ERR_TIMEOUT},
      // 4 KiB every 100 ms: 1.6 s in all, many times the timeout, at 40 KB a second.
      {"steady", 65536, 4096, 100ms, ZUV_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread device([&] {
      serve_paced_stream(fds[1], c.piece, c.interval);
      close(fds[1]);
    });
    auto remote = std::make_unique<zuv::remote_device>(zuv::link_from_descriptor(fds[0]), timeout, 1760);
    std::vector<uint8_t> buffer(c.size);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(remote->read_continuous(buffer.data(), c.size), c.expected);
    const auto took = std::chrono::steady_clock::now() - begin;
    if (c.expected == ZUV_ERR_TIMEOUT) {
      // Its deadline: the timeout and 52 bytes at the slowest rate a call is granted, well
      // under a second; the bound leaves room for a busy machine.
      EXPECT_LT(took, 4s);
    } else {
      EXPECT_GT(took, 5 * timeout);
      for (uint32_t k = 0; k < c.size; ++k) ASSERT_EQ(buffer[k], k % 251) << k;
    }
    remote.reset();  // the device's next write fails: it ends
    device.join();
  }
}

}  // namespace
