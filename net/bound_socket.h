// A socket bound to "HOST:PORT" for the programs that listen (zuv-emulator's TCP and UDP loops,
// zuv-feed's metrics endpoint), on loopback unless told otherwise (POSIX).
#pragma once

#include <cstdint>
#include <string>

namespace zuv {

struct bound_socket {
  enum class outcome { bound, unresolved, not_loopback, failed };
  outcome result = outcome::failed;
  int fd = -1;            ///< the socket when bound, with close-on-exec and `flags`
  std::string address;    ///< "ADDRESS:PORT" it is bound to, the port filled in
  int error_number = 0;   ///< errno of the failure
};

/// A socket of `type` (SOCK_STREAM, listening, or SOCK_DGRAM) bound to `host`:`port`, with
/// `flags` (SOCK_NONBLOCK) added to its type. An address other than loopback only with
/// `allow_remote`. A stream socket may take over its port from connections still in TIME_WAIT;
/// a datagram socket may not, since that would let another socket share its datagrams.
bound_socket bind_socket(const std::string& host, uint16_t port, int type, int flags, bool allow_remote);

}  // namespace zuv
