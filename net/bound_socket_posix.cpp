/*
 * Resolves a host and port, then opens, binds and, for a stream, listens on the first address the
 * resolver gives; later ones are not tried.
 */
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/bound_socket.h"
#include "net/socket_address.h"

namespace zuv {

bound_socket bind_socket(const std::string& host, uint16_t port, int type, int flags, bool allow_remote) {
  bound_socket out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0 || addresses == nullptr) {
    out.result = bound_socket::outcome::unresolved;
    return out;
  }
  // The resolved address is judged, not the host text, so a name passes only if it leads to
  // loopback.
  if (!allow_remote && !is_loopback(addresses->ai_addr)) {
    freeaddrinfo(addresses);
    out.result = bound_socket::outcome::not_loopback;
    return out;
  }
  const int fd = socket(addresses->ai_family, type | SOCK_CLOEXEC | flags, 0);
  const int on = 1;
  if (fd >= 0 && type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || bind(fd, addresses->ai_addr, addresses->ai_addrlen) != 0 ||
      (type == SOCK_STREAM && listen(fd, 8) != 0)) {
    // Saved before close, which may overwrite errno; the result is still failed, its initial
    // value.
    out.error_number = errno;
    if (fd >= 0) close(fd);
    freeaddrinfo(addresses);
    return out;
  }
  freeaddrinfo(addresses);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // With port 0 the system picks a free port, so the address is read back from the socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  out.result = bound_socket::outcome::bound;
  out.fd = fd;
  out.address = address_text(bound);
  return out;
}

}  // namespace zuv
