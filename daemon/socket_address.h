// Socket addresses as zuv-emulator's serving loops need them, on every platform: whether one is
// loopback, a key that tells one host from another, and the text of a bound address.
#pragma once

#include <string>

struct sockaddr;
struct sockaddr_storage;

namespace zuv {

/// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool is_loopback(const sockaddr* address);

/// The sender's family, address and port as bytes: what tells one host from another.
std::string address_key(const sockaddr_storage& from);

/// "ADDRESS:PORT" of an IPv4 or IPv6 address, as the serving line shows it.
std::string address_text(const sockaddr_storage& address);

}  // namespace zuv
