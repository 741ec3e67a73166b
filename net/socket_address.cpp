/*
 * Splits the text of a host and port, and turns a socket address into a loopback verdict, a binary
 * key or display text. The functions share no state; those that take an address choose its layout
 * by the family field, which must be set.
 */
#include "net/socket_address.h"

#include <charconv>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace zuv {

bool split_host_port(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    // "[::1]:8080" splits at the last colon into [::1] and 8080, and the brackets come off to
    // leave ::1.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  const std::string digits = colon == std::string::npos ? text : text.substr(colon + 1);
  // Parsing stops at the first non-digit, so 80x fails the end check, while 65536 sets the error;
  // host may already have changed by then.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return !host.empty() && !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
}

bool is_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family != AF_INET6) return false;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

std::string address_key(const sockaddr_storage& from) {
  // Fields are added one by one, so padding and the IPv6 flow information cannot give one sender
  // several keys.
  std::string key(1, static_cast<char>(from.ss_family));
  if (from.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    key.append(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
    key.append(reinterpret_cast<const char*>(&v4.sin_port), sizeof v4.sin_port);
  } else if (from.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
    key.append(reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr);
    key.append(reinterpret_cast<const char*>(&v6.sin6_port), sizeof v6.sin6_port);
    // The same link-local address can exist on two interfaces; the scope tells them apart.
    key.append(reinterpret_cast<const char*>(&v6.sin6_scope_id), sizeof v6.sin6_scope_id);
  }
  return key;
}

std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  unsigned port = 0;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else {
    // Every family but AF_INET is read as IPv6 here.
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
    // In brackets, as a URL and the device names write it: the port is not read as one more group.
    std::string bracketed = "[";
    bracketed.append(text).append("]:").append(std::to_string(port));
    return bracketed;
  }
  return std::string(text) + ":" + std::to_string(port);
}

}  // namespace zuv
