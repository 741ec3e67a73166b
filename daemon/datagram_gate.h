// Who may speak to the device over UDP. A session belongs to the address that greeted; while it
// lives, datagrams from any other address are dropped. Before an address is served it must show
// that it receives what is sent to it: a greeting without a cookie is answered with a cookie bound
// to its address, at most 3 times its own size, and only a greeting that echoes the cookie opens a
// session. So a forged source address can neither take the device over nor be flooded with answers.
// No I/O: the daemon moves the datagrams.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace zuv {

class datagram_gate {
 public:
  using clock = std::chrono::steady_clock;

  enum class verdict {
    serve,           ///< from the session's host: hand it to the device
    serve_new_host,  ///< a greeting that opens a new session: start afresh, then hand it on
    challenge,       ///< send challenge() back to the sender, nothing else
    drop,            ///< ignore it
  };

  /// A session ends when its host says goodbye, or when it has sent nothing for `idle_limit`
  /// (zero: never); then another address may greet.
  explicit datagram_gate(std::chrono::milliseconds idle_limit);

  /// Judges a datagram of `size` bytes from `from` (the sender's address, as bytes) arriving at `now`.
  verdict admit(const std::string& from, const uint8_t* data, size_t size, clock::time_point now);
  /// The datagram to send back after verdict::challenge.
  const std::vector<uint8_t>& challenge() const { return challenge_; }
  /// Ends the session, as if its host had gone: the next greeting with its cookie opens a new one.
  void end_session();
  /// True while a session holds the device at `now`.
  bool held(clock::time_point now) const;
  /// The address of the host served last.
  const std::string& host() const { return host_; }

 private:
  void cookie_for(const std::string& address, uint8_t out[greeting_cookie_size]) const;

  std::chrono::milliseconds idle_limit_;
  uint8_t secret_[32];
  std::string host_;           // empty: no host yet
  bool open_ = false;          // the host has not said goodbye
  clock::time_point last_{};   // when the host last sent a datagram
  std::vector<uint8_t> challenge_;
};

}  // namespace zuv
