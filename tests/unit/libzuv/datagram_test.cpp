// The protocol over datagrams: repeated requests answered from the kept answer, lost pieces sent
// again, and a host that hears only its device.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "daemon/device_server.h"
#include "device/zuv.h"
#include "emulated/emulated_device.h"
#include "protocol/frame.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

bytes request(zuv::wire_op op, uint16_t sequence, const bytes& payload = {}) {
  bytes wire(zuv::max_wire_frame);
  wire.resize(zuv::encode_frame(zuv::frame_type::request, static_cast<uint8_t>(op), sequence, payload.data(),
                                payload.size(), wire.data(), true));
  return wire;
}

// An emulated device behind a datagram server, driven directly: each call hands it one datagram
// and returns the frames of every datagram it sends back.
class datagram_device {
 public:
  datagram_device() {
    std::string error;
    EXPECT_TRUE(zuv::parse_emulator_settings("startup_ms=0", settings_, error)) << error;
    device_ = std::make_unique<zuv::emulated_device>(settings_, 10s);
    server_ = std::make_unique<zuv::device_server>(*device_, settings_, zuv::link_kind::datagram);
  }

  struct answer {
    zuv::frame_type type;
    uint16_t sequence;
    bytes payload;
  };

  std::vector<answer> send(const bytes& datagram) {
    server_->receive(datagram.data(), datagram.size());
    std::vector<answer> answers;
    const uint8_t* data = nullptr;
    size_t size = 0;
    while (server_->next_datagram(data, size)) {
      EXPECT_LE(size, zuv::max_datagram_size);
      zuv::frame_decoder decoder;
      int frames = 0;
      decoder.feed(data, size, [&](const zuv::frame& f) {
        ++frames;
        answers.push_back({f.type, f.sequence, bytes(f.payload, f.payload + f.length)});
      });
      EXPECT_EQ(frames, 1);
      server_->datagram_sent();
    }
    return answers;
  }

 private:
  zuv::emulator_settings settings_;
  std::unique_ptr<zuv::emulated_device> device_;
  std::unique_ptr<zuv::device_server> server_;
};

TEST(datagrams, a_repeated_command_is_answered_again_but_carried_out_once) {
  datagram_device device;
  using op = zuv::wire_op;
  ASSERT_EQ(device.send(request(op::hash_test_init, 1)).size(), 1u);
  const bytes chunk = {'a', 'b', 'c'};
  const auto first = device.send(request(op::hash_test_accumulate, 2, chunk));
  const auto repeat = device.send(request(op::hash_test_accumulate, 2, chunk));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(repeat.size(), 1u);
  EXPECT_EQ(repeat[0].type, zuv::frame_type::response);
  EXPECT_EQ(repeat[0].sequence, 2);
  // SHA-256("abc"): the chunk went into the hash once.
  const auto digest = device.send(request(op::hash_test_digest, 3));
  ASSERT_EQ(digest.size(), 1u);
  const bytes abc_digest = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                            0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                            0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(digest[0].payload, abc_digest);
  // A late copy of the chunk, overtaken by the digest request, is dropped unanswered.
  EXPECT_TRUE(device.send(request(op::hash_test_accumulate, 2, chunk)).empty());
  const auto digest_again = device.send(request(op::hash_test_digest, 4));
  ASSERT_EQ(digest_again.size(), 1u);
  EXPECT_EQ(digest_again[0].payload, abc_digest);

  // A firmware chunk repeated: the device counts it once.
  bytes size(4);
  zuv::put_u32(size.data(), 8);
  ASSERT_EQ(device.send(request(op::update_init, 5, size)).size(), 1u);
  const bytes image_part = {1, 2, 3, 4};
  device.send(request(op::update_chunk, 6, image_part));
  const auto again = device.send(request(op::update_chunk, 6, image_part));
  ASSERT_EQ(again.size(), 1u);
  zuv_update_status status{};
  ASSERT_EQ(again[0].payload.size(), sizeof status);
  std::memcpy(&status, again[0].payload.data(), sizeof status);
  const int32_t remaining = status.remaining;  // a packed field: copied, not bound to a reference
  EXPECT_EQ(remaining, 4);
  // A new sequence number is a new request.
  EXPECT_EQ(device.send(request(op::update_chunk, 7, image_part)).size(), 1u);
}

TEST(datagrams, a_repeated_bulk_request_resends_only_the_missing_pieces) {
  datagram_device device;
  using op = zuv::wire_op;
  ASSERT_EQ(device.send(request(op::start, 1, {0, 0, 0, 0, 0, 0})).size(), 1u);  // continuous mode
  bytes window(4);
  zuv::put_u32(window.data(), 5000);  // five pieces, the last one short
  const auto first = device.send(request(op::read_continuous, 2, window));
  ASSERT_EQ(first.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(first[i].type, zuv::frame_type::data);
    EXPECT_EQ(zuv::get_u32(first[i].payload.data()), i * 1024);
    EXPECT_EQ(first[i].payload.size(), 4 + (i < 4 ? 1024u : 904u));
  }
  EXPECT_EQ(first[5].type, zuv::frame_type::response);

  bytes repeat = window;
  repeat.resize(4 + zuv::datagram_bitmap_size);
  repeat[4] = 0b10101;  // pieces 0, 2 and 4 arrived
  const auto resent = device.send(request(op::read_continuous, 2, repeat));
  ASSERT_EQ(resent.size(), 3u);
  EXPECT_EQ(resent[0].payload, first[1].payload);  // the same bytes, not new ones
  EXPECT_EQ(resent[1].payload, first[3].payload);
  EXPECT_EQ(resent[2].type, zuv::frame_type::response);

  // The next window continues the stream with new bytes.
  const auto next = device.send(request(op::read_continuous, 3, window));
  ASSERT_EQ(next.size(), 6u);
  EXPECT_NE(next[0].payload, first[0].payload);
}

// A scripted device on a loopback UDP port, for what the emulator never sends.
class scripted_udp_device {
 public:
  scripted_udp_device() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    socklen_t length = sizeof address_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
  }
  ~scripted_udp_device() { close(fd_); }

  std::string name() const { return "udp:127.0.0.1:" + std::to_string(ntohs(address_.sin_port)); }

  /// Waits for a request; false when none comes. Remembers its sender and sequence.
  bool receive_request() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    bytes datagram(2048);
    host_length_ = sizeof host_;
    const ssize_t n =
        recvfrom(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&host_), &host_length_);
    if (n <= 0) return false;
    zuv::frame_decoder decoder;
    bool found = false;
    decoder.feed(datagram.data(), static_cast<size_t>(n), [&](const zuv::frame& f) {
      sequence_ = f.sequence;
      found = true;
    });
    return found;
  }

  /// Answers a host's two greetings as a device does: with a cookie, then with an empty response
  /// to the greeting that echoes it. False when they do not come.
  bool greet() {
    if (!receive_request()) return false;
    answer(zuv::frame_type::response, 0, bytes(zuv::greeting_cookie_size, 0x5A));
    if (!receive_request()) return false;
    answer(zuv::frame_type::response, 0, {});
    return true;
  }

  /// Answers the goodbye a host sends as it closes the device.
  bool farewell() {
    if (!receive_request()) return false;
    answer(zuv::frame_type::response, static_cast<uint8_t>(zuv::wire_op::bye), {});
    return true;
  }

  /// Sends a frame answering the last request, from `from` (this device's socket unless given).
  void answer(zuv::frame_type type, uint8_t op, const bytes& payload, int from = -1) const {
    bytes wire(zuv::max_wire_frame);
    wire.resize(zuv::encode_frame(type, op, sequence_, payload.data(), payload.size(), wire.data(), true));
    sendto(from >= 0 ? from : fd_, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&host_),
           host_length_);
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
  sockaddr_in host_{};
  socklen_t host_length_ = 0;
  uint16_t sequence_ = 0;
};

// A host that opens a UDP device hears only that device: an answer forged from another port of
// the same machine is dropped, and the device's own answer is taken.
TEST(datagrams, the_host_ignores_datagrams_from_anyone_but_its_device) {
  scripted_udp_device device;
  const int forger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(forger, 0);
  std::thread script([&] {
    if (!device.receive_request()) return;
    // The forger refuses the greeting in the device's words, from its own port, a little before
    // the device answers.
    bytes refusal(4);
    zuv::put_u32(refusal.data(), static_cast<uint32_t>(-99));
    device.answer(zuv::frame_type::refusal, 0, refusal, forger);
    std::this_thread::sleep_for(100ms);
    device.answer(zuv::frame_type::response, 0, bytes(zuv::greeting_cookie_size, 1));
    if (!device.receive_request()) return;
    device.answer(zuv::frame_type::response, 0, {});
    device.farewell();
  });
  zuv_context context{};
  EXPECT_EQ(zuv_init(&context, 1, device.name().c_str(), 3000, 1760), 0);
  zuv_close(&context);
  script.join();
  close(forger);
}

// A piece out of place fails the read at once, without waiting for the timeout.
TEST(datagrams, a_misplaced_piece_fails_the_read_at_once) {
  scripted_udp_device device;
  std::thread script([&] {
    if (!device.greet() || !device.receive_request()) return;
    bytes piece(4 + 100);
    zuv::put_u32(piece.data(), 100);  // pieces start at multiples of 1024
    device.answer(zuv::frame_type::data, static_cast<uint8_t>(zuv::wire_op::start), piece);
    device.farewell();
  });
  zuv_context context{};
  ASSERT_EQ(zuv_init(&context, 1, device.name().c_str(), 30000, 1760), 0);
  uint8_t buffer[2000];
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(zuv_cmd_start(&context, 1, buffer, sizeof buffer), ZUV_ERR_PROTOCOL);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);  // half the timeout
  zuv_close(&context);
  script.join();
}

}  // namespace
