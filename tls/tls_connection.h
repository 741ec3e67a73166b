// One TLS connection on a non-blocking socket that the caller owns and polls: each step says
// whether it is done or waits for the socket to become readable or writable, so that one poll loop
// serves many connections and none waits for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tls/tls_context.h"

struct ssl_st;

namespace zuv::tls {

enum class step {
  done,        ///< the step finished (a read or write moved at least one byte)
  want_read,   ///< try again once the socket is readable
  want_write,  ///< try again once the socket is writable
  closed,      ///< the peer ended the connection
  failed,      ///< a failure; the connection is of no more use
};

/// Puts `ssl` on the socket `fd` (which stays the caller's to close), writing with MSG_NOSIGNAL: a
/// peer that went away ends a write with an error instead of SIGPIPE.
bool attach_socket(ssl_st* ssl, int fd);

class tls_connection {
 public:
  /// The server's side of the connection accepted on `fd`.
  static std::unique_ptr<tls_connection> accept(const tls_context& context, int fd);
  /// The client's side on the connected `fd`, checking that the server's certificate names `host`
  /// (a name, or an IPv4 or IPv6 address).
  static std::unique_ptr<tls_connection> connect(const tls_context& context, int fd, const std::string& host);
  ~tls_connection();
  tls_connection(const tls_connection&) = delete;
  tls_connection& operator=(const tls_connection&) = delete;

  /// Carries the handshake on; on `failed`, `why` says why (the certificate check's verdict).
  step handshake(std::string& why);
  step read(uint8_t* out, size_t size, size_t& got);
  step write(const uint8_t* data, size_t size, size_t& written);
  /// Whether bytes already received wait inside the connection, where polling the socket cannot
  /// see them.
  bool pending() const;
  /// Sends the closing alert, without waiting for the peer's.
  void close_notify();
  /// The peer certificate's subject (RFC 2253), "" without one.
  std::string peer_subject() const;

 private:
  explicit tls_connection(ssl_st* ssl) : ssl_(ssl) {}
  step outcome(int result, std::string* why);
  ssl_st* ssl_;
};

}  // namespace zuv::tls
