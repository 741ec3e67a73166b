// Who the device serves over UDP: the host whose session holds it, after that host has shown it
// receives at its address; never more back to an unchecked address than 3 times what it sent.
#include "daemon/datagram_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "protocol/frame.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;
using verdict = zuv::datagram_gate::verdict;
using zuv::wire_op;

bytes datagram(wire_op op, uint16_t sequence, const bytes& payload = {}, bool leading_delimiter = true) {
  bytes wire(zuv::max_wire_frame);
  wire.resize(zuv::encode_frame(zuv::frame_type::request, static_cast<uint8_t>(op), sequence, payload.data(),
                                payload.size(), wire.data(), leading_delimiter));
  return wire;
}

class gate_test : public testing::Test {
 protected:
  verdict admit(const std::string& from, const bytes& data, std::chrono::milliseconds at = 0ms) {
    return gate.admit(from, data.data(), data.size(), start + at);
  }

  // Greets from `from` without a cookie and returns the cookie of the challenge.
  bytes cookie_of(const std::string& from) {
    const bytes greeting = datagram(wire_op::hello, 7);
    EXPECT_EQ(admit(from, greeting), verdict::challenge);
    bytes cookie;
    zuv::frame_decoder decoder;
    decoder.feed(gate.challenge().data(), gate.challenge().size(), [&](const zuv::frame& f) {
      EXPECT_EQ(f.type, zuv::frame_type::response);
      EXPECT_EQ(f.op, static_cast<uint8_t>(wire_op::hello));
      EXPECT_EQ(f.sequence, 7);
      cookie.assign(f.payload, f.payload + f.length);
    });
    EXPECT_EQ(cookie.size(), zuv::greeting_cookie_size);
    return cookie;
  }

  zuv::datagram_gate gate{1000ms};
  const zuv::datagram_gate::clock::time_point start = zuv::datagram_gate::clock::now();
};

TEST_F(gate_test, a_session_opens_only_with_the_cookie_sent_to_that_address) {
  // Nothing but a greeting is heard from an address without a session.
  EXPECT_EQ(admit("A", datagram(wire_op::set_config, 1, bytes(40, 1))), verdict::drop);
  EXPECT_EQ(admit("A", datagram(wire_op::start, 2, {1, 0, 0, 0, 0xFF, 0xFF})), verdict::drop);
  const bytes a_cookie = cookie_of("A");
  EXPECT_EQ(cookie_of("A"), a_cookie) << "the same address gets the same cookie";
  EXPECT_NE(cookie_of("B"), a_cookie) << "a cookie belongs to one address";

  bytes wrong = a_cookie;
  wrong[0] ^= 1;
  EXPECT_EQ(admit("A", datagram(wire_op::hello, 8, wrong)), verdict::drop);
  EXPECT_EQ(admit("B", datagram(wire_op::hello, 8, a_cookie)), verdict::drop);
  EXPECT_EQ(admit("A", datagram(wire_op::hello, 8, a_cookie)), verdict::serve_new_host);
  EXPECT_EQ(gate.host(), "A");
  EXPECT_EQ(admit("A", datagram(wire_op::get_status, 9)), verdict::serve);
}

TEST_F(gate_test, while_a_session_lives_no_other_address_is_heard) {
  const bytes a_cookie = cookie_of("A");
  const bytes b_cookie = cookie_of("B");
  ASSERT_EQ(admit("A", datagram(wire_op::hello, 8, a_cookie)), verdict::serve_new_host);

  // B, even with its own good cookie, is dropped: greeting, configuration, greeting first in a
  // datagram that carries more.
  bytes takeover = datagram(wire_op::hello, 1, b_cookie);
  const bytes config = datagram(wire_op::set_config, 2, bytes(40, 0));
  takeover.insert(takeover.end(), config.begin(), config.end());
  for (const bytes& attempt : {datagram(wire_op::hello, 1), datagram(wire_op::hello, 1, b_cookie), config, takeover}) {
    EXPECT_EQ(admit("B", attempt, 999ms), verdict::drop);
  }
  EXPECT_EQ(admit("A", datagram(wire_op::get_config, 9), 999ms), verdict::serve);
  EXPECT_TRUE(gate.held(start + 1998ms));
}

TEST_F(gate_test, a_session_ends_with_its_goodbye_or_its_idle_limit) {
  struct end_case {
    const char* name;
    bool goodbye;
    std::chrono::milliseconds b_greets_at;
  };
  for (const end_case& c : {end_case{"goodbye", true, 10ms}, end_case{"idle limit", false, 1000ms}}) {
    gate = zuv::datagram_gate{1000ms};
    const bytes a_cookie = cookie_of("A");
    const bytes b_cookie = cookie_of("B");
    ASSERT_EQ(admit("A", datagram(wire_op::hello, 8, a_cookie)), verdict::serve_new_host) << c.name;
    if (c.goodbye) {
      EXPECT_EQ(admit("A", datagram(wire_op::bye, 9), 5ms), verdict::serve) << c.name;
      // A repeat of the goodbye, its answer lost, is still answered.
      EXPECT_EQ(admit("A", datagram(wire_op::bye, 9), 6ms), verdict::serve) << c.name;
    }
    EXPECT_EQ(admit("B", datagram(wire_op::hello, 1, b_cookie), c.b_greets_at - 1ms),
              c.goodbye ? verdict::serve_new_host : verdict::drop)
        << c.name;
    EXPECT_EQ(admit("B", datagram(wire_op::hello, 1, b_cookie), c.b_greets_at),
              c.goodbye ? verdict::serve : verdict::serve_new_host)
        << c.name;
    EXPECT_EQ(admit("A", datagram(wire_op::get_status, 10), c.b_greets_at), verdict::drop) << c.name;
  }
}

TEST_F(gate_test, a_challenge_is_at_most_three_times_the_greeting) {
  // The smallest greeting a decoder takes: no leading delimiter.
  const bytes smallest = datagram(wire_op::hello, 3, {}, false);
  ASSERT_EQ(admit("A", smallest), verdict::challenge);
  EXPECT_LE(gate.challenge().size(), 3 * smallest.size());
  // A datagram that only looks like one, or holds no frame, draws nothing.
  EXPECT_EQ(admit("A", bytes(12, 0x41)), verdict::drop);
  EXPECT_EQ(admit("A", bytes{}), verdict::drop);
}

}  // namespace
