/*
 * Sorts a device name into emulated, TCP, UDP or serial by its prefix, then by whether it holds a
 * colon, and fills in the fields of that kind. The order of the tests matters, since a serial path
 * is whatever the earlier ones leave.
 */
#include "libzuv/device_name.h"

#include <charconv>

namespace zuv {

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// "HOST:PORT", the port after the last colon so that "[::1]:7000" keeps its brackets' colons.
bool parse_host_port(const std::string& text, device_address& address) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, port);
  // The whole text after the colon must be digits: "70x" stops early and fails. The port is parsed
  // as unsigned, so 65536 is refused before the cast could wrap it to 0.
  if (error != std::errc() || end != last || port == 0 || port > 65535 || host.empty()) return false;
  address.host = host;
  address.port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace

bool parse_device_name(const std::string& name, device_address& address) {
  address = device_address{};
  if (name.empty()) return false;
  if (name == "emu" || starts_with(name, "emu:")) {
    address.kind = device_kind::emulated;
    address.settings = name.size() > 4 ? name.substr(4) : std::string();
    return true;
  }
  if (starts_with(name, "tcp:")) {
    address.kind = device_kind::tcp;
    return parse_host_port(name.substr(4), address);
  }
  if (starts_with(name, "udp:")) {
    address.kind = device_kind::udp;
    return parse_host_port(name.substr(4), address);
  }
  // A leading slash keeps a path that contains a colon serial.
  if (name.front() != '/' && name.find(':') != std::string::npos) {
    address.kind = device_kind::tcp;
    return parse_host_port(name, address);
  }
  address.kind = device_kind::serial;
  address.path = name;
  return true;
}

}  // namespace zuv
