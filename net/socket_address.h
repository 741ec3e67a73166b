// Socket addresses as the programs that listen need them (zuv-emulator's serving loops,
// zuv-feed's metrics endpoint), on every platform: "[HOST:]PORT" as given, whether an address is
// loopback, a key that tells one host from another, and the text of a bound address.
#pragma once

#include <cstdint>
#include <string>

struct sockaddr;
struct sockaddr_storage;

namespace zuv {

/// Splits "[HOST:]PORT" (HOST in brackets for IPv6); `host` keeps its value when none is given.
/// False when PORT is not a whole number from 0 to 65535 or HOST is empty.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port);

/// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool is_loopback(const sockaddr* address);

/// The sender's family, address and port as bytes: what tells one host from another.
std::string address_key(const sockaddr_storage& from);

/// "ADDRESS:PORT" of an IPv4 address, "[ADDRESS]:PORT" of an IPv6 one, as the serving line shows it.
std::string address_text(const sockaddr_storage& address);

}  // namespace zuv
