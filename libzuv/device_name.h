// Parsing of the device names that zuv_init accepts.
#pragma once

#include <cstdint>
#include <string>

namespace zuv {

enum class device_kind { emulated, serial, tcp, udp };

/// What a device name selects.
struct device_address {
  device_kind kind = device_kind::serial;
  std::string settings;  ///< emulated: the text after "emu:"
  std::string path;      ///< serial: the device path
  std::string host;      ///< tcp, udp
  uint16_t port = 0;     ///< tcp, udp
};

/// Parses `name`; false when it is empty or names a host without a valid port.
/// "emu" and "emu:SETTINGS" select the emulated device, "tcp:HOST:PORT" and "HOST:PORT" TCP,
/// "udp:HOST:PORT" UDP, anything else a serial device path.
bool parse_device_name(const std::string& name, device_address& address);

}  // namespace zuv
