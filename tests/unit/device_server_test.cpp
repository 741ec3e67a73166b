// The device's end of the protocol, driven directly: what it sends and what it keeps in memory.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "emulator/device_server.h"
#include "emulator/emulated_device.h"
#include "libzuv/frame.h"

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

}  // namespace
