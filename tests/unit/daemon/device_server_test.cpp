// The device's end of the protocol, driven directly: what it sends and what it keeps in memory.
#include "daemon/device_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "emulated/emulated_device.h"
#include "protocol/frame.h"

namespace {

using namespace std::chrono_literals;

TEST(device_server, a_slow_reader_of_a_long_stream_keeps_the_output_bounded) {
  zuv::emulator_settings settings;
  std::string error;
  ASSERT_TRUE(zuv::parse_emulator_settings("startup_ms=0,continuous=1", settings, error)) << error;
  zuv::emulated_device device(settings, 10s);
  zuv::device_server server(device, settings);

  constexpr uint32_t total = 64u << 20;
  uint8_t size[4];
  zuv::put_u32(size, total);
  std::vector<uint8_t> request(zuv::max_wire_frame);
  request.resize(zuv::encode_frame(zuv::frame_type::request, static_cast<uint8_t>(zuv::wire_op::read_continuous),
                                   7, size, sizeof size, request.data(), true));
  server.receive(request.data(), request.size());

  // A line that takes a few KiB per write, as a pseudo-terminal does, while the server is asked
  // for a large block each time; every stream byte must still arrive, in order.
  zuv::frame_decoder decoder;
  uint64_t received = 0;
  bool ended = false, in_order = true;
  const auto on_frame = [&](const zuv::frame& f) {
    if (f.type == zuv::frame_type::data) {
      in_order = in_order && f.sequence == 7 && zuv::get_u32(f.payload) == received;
      received += f.length - 4;
    } else {
      ended = f.type == zuv::frame_type::response && f.sequence == 7;
    }
  };
  size_t largest_capacity = 0;
  while (server.has_output()) {
    size_t waiting = 0;
    const uint8_t* pending = server.pending_output(1 << 18, waiting);
    const size_t taken = waiting < 9728 ? waiting : 9728;
    decoder.feed(pending, taken, on_frame);
    server.sent(taken);
    if (server.output_capacity() > largest_capacity) largest_capacity = server.output_capacity();
  }
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(ended);
  EXPECT_EQ(received, total);
  EXPECT_EQ(decoder.dropped(), 0u);
  EXPECT_LT(largest_capacity, size_t{2} << 20);
}

// A host that sends a burst of requests and does not read: the server takes requests only while
// the answers waiting are under the bound, and a bounded number per call; the rest waits with the
// host, and everything is answered, in order, once the host reads.
TEST(device_server, a_burst_of_requests_is_taken_only_as_fast_as_the_host_reads) {
  zuv::emulator_settings settings;
  std::string error;
  ASSERT_TRUE(zuv::parse_emulator_settings("startup_ms=0,pool_rate=2147483647", settings, error)) << error;
  zuv::emulated_device device(settings, 10s);
  zuv::device_server server(device, settings);

  struct burst_case {
    const char* name;
    zuv::wire_op op;
    std::vector<uint8_t> payload;
    size_t answer_bytes;  // payload of each answer
  };
  const burst_case cases[] = {
      {"one-shot reads of 65535 bytes", zuv::wire_op::start, {1, 0, 0, 0, 0xFF, 0xFF}, 65535},
      {"status queries", zuv::wire_op::get_status, {}, sizeof(zuv_status)},
  };
  for (const burst_case& c : cases) {
    constexpr int count = 5000;
    std::vector<uint8_t> burst;
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> wire(zuv::max_wire_frame);
      wire.resize(zuv::encode_frame(zuv::frame_type::request, static_cast<uint8_t>(c.op), static_cast<uint16_t>(i),
                                    c.payload.data(), c.payload.size(), wire.data(), true));
      burst.insert(burst.end(), wire.begin(), wire.end());
    }
    size_t offered = 0;
    int answered = 0;
    bool in_order = true;
    zuv::frame_decoder decoder;
    const auto on_frame = [&](const zuv::frame& f) {
      in_order = in_order && f.type == zuv::frame_type::response && f.sequence == answered &&
                 f.length == c.answer_bytes;
      ++answered;
    };
    while (offered < burst.size()) {
      const size_t taken = server.receive(burst.data() + offered, burst.size() - offered);
      offered += taken;
      ASSERT_LT(offered, burst.size() + 1);
      size_t waiting = 0;
      const uint8_t* pending = server.pending_output(1 << 18, waiting);
      // No call takes more than the bound's worth of answers, or more than its share of requests.
      ASSERT_LT(waiting, zuv::device_server::output_bound + zuv::max_wire_frame) << c.name;
      ASSERT_TRUE(taken == burst.size() || waiting >= zuv::device_server::output_bound ||
                  taken < (zuv::device_server::requests_per_call + 1) * (burst.size() / count))
          << c.name;
      // Until the host reads, nothing more is taken.
      if (server.busy()) ASSERT_EQ(server.receive(burst.data() + offered, burst.size() - offered), 0u) << c.name;
      decoder.feed(pending, waiting, on_frame);
      server.sent(waiting);
    }
    EXPECT_EQ(answered, count) << c.name;
    EXPECT_TRUE(in_order) << c.name;
    EXPECT_LT(server.output_capacity(), size_t{2} << 20) << c.name;
  }
}

}  // namespace
