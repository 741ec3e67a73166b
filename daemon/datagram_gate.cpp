#include "daemon/datagram_gate.h"

#include <cstring>

#include "crypto/random_source.h"
#include "crypto/sha256_hash.h"

namespace zuv {

datagram_gate::datagram_gate(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {
  // A secret of this run: cookies of an earlier run, or guessed ones, do not open a session.
  if (!fill_random(secret_, sizeof secret_)) {
    const auto seed = static_cast<uint64_t>(clock::now().time_since_epoch().count());
    for (size_t i = 0; i < sizeof secret_; ++i) secret_[i] = static_cast<uint8_t>(seed >> (8 * (i % 8)) ^ i * 131);
  }
}

void datagram_gate::cookie_for(const std::string& address, uint8_t out[greeting_cookie_size]) const {
  // SHA-256 of the secret and the address, cut short: an address's cookie is known only to that
  // address, which received it. The input has a fixed layout, so no extension attack applies.
  sha256_hash hash;
  uint8_t digest[32] = {};
  const auto length = static_cast<uint8_t>(address.size());
  hash.update(secret_, sizeof secret_);
  hash.update(&length, 1);
  hash.update(reinterpret_cast<const uint8_t*>(address.data()), address.size());
  hash.digest(digest);
  std::memcpy(out, digest, greeting_cookie_size);
}

bool datagram_gate::held(clock::time_point now) const {
  return !host_.empty() && open_ && (idle_limit_.count() == 0 || now - last_ < idle_limit_);
}

void datagram_gate::end_session() {
  host_.clear();
  open_ = false;
}

datagram_gate::verdict datagram_gate::admit(const std::string& from, const uint8_t* data, size_t size,
                                            clock::time_point now) {
  // The first frame decides: a host sends one frame per datagram.
  bool any = false, greeting = false, goodbye = false;
  std::vector<uint8_t> cookie;
  uint8_t op = 0;
  uint16_t sequence = 0;
  frame_decoder decoder;
  decoder.feed(data, size, [&](const frame& f) {
    if (any) return;
    any = true;
    if (f.type != frame_type::request) return;
    op = f.op;
    sequence = f.sequence;
    greeting = f.op == static_cast<uint8_t>(wire_op::hello);
    goodbye = f.op == static_cast<uint8_t>(wire_op::bye);
    cookie.assign(f.payload, f.payload + f.length);
  });
  const bool from_host = !host_.empty() && from == host_;
  if (!greeting) {
    if (!from_host) return verdict::drop;
    last_ = now;
    open_ = !goodbye;
    return verdict::serve;
  }
  if (!from_host && held(now)) return verdict::drop;
  uint8_t expected[greeting_cookie_size];
  cookie_for(from, expected);
  if (cookie.size() != greeting_cookie_size) {
    // Prove you receive: the cookie, in a response to the greeting, and never more than 3 times
    // the bytes the greeting took.
    challenge_.resize(max_wire_frame);
    challenge_.resize(encode_frame(frame_type::response, op, sequence, expected, greeting_cookie_size,
                                   challenge_.data(), true));
    return challenge_.size() <= 3 * size ? verdict::challenge : verdict::drop;
  }
  if (std::memcmp(cookie.data(), expected, greeting_cookie_size) != 0) return verdict::drop;
  last_ = now;
  open_ = true;
  if (from_host) return verdict::serve;
  host_ = from;
  return verdict::serve_new_host;
}

}  // namespace zuv
