/*
 * Feeds a table of device names to zuv::parse_device_name and compares the verdict and the parsed
 * parts with the row, whose name a trace adds to failure messages.
 */
#include <gtest/gtest.h>

#include "libzuv/device_name.h"

namespace {

using zuv::device_kind;

TEST(device_name, kinds_and_parts) {
  struct name_case {
    std::string name;
    bool valid;
    device_kind kind;
    std::string detail;  // settings, path or host
    uint16_t port;
  };
  const name_case cases[] = {
      {"emu", true, device_kind::emulated, "", 0},
      {"emu:init=-3,reset=-6", true, device_kind::emulated, "init=-3,reset=-6", 0},
      {"/dev/ttyACM0", true, device_kind::serial, "/dev/ttyACM0", 0},
      {"/tmp/dir:x/tty", true, device_kind::serial, "/tmp/dir:x/tty", 0},
      {"ttyUSB0", true, device_kind::serial, "ttyUSB0", 0},
      {"127.0.0.1:7000", true, device_kind::tcp, "127.0.0.1", 7000},
      {"tcp:localhost:65535", true, device_kind::tcp, "localhost", 65535},
      {"udp:[::1]:9", true, device_kind::udp, "::1", 9},
      {"", false, device_kind::serial, "", 0},
      {"host:0", false, device_kind::tcp, "", 0},
      {"host:65536", false, device_kind::tcp, "", 0},
      {"host:12x", false, device_kind::tcp, "", 0},
      {"tcp::80", false, device_kind::tcp, "", 0},
      {"udp:host", false, device_kind::udp, "", 0},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    zuv::device_address address;
    // A wrong verdict ends the whole test, because the parts below mean something only after a
    // successful parse; a refused row's kind is not compared.
    ASSERT_EQ(zuv::parse_device_name(c.name, address), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(address.kind, c.kind);
    // The kind decides which field holds the detail: for "udp:[::1]:9" the host is ::1 without its
    // brackets and the port is 9. Ports are compared for network kinds only.
    switch (c.kind) {
      case device_kind::emulated: EXPECT_EQ(address.settings, c.detail); break;
      case device_kind::serial: EXPECT_EQ(address.path, c.detail); break;
      default:
        EXPECT_EQ(address.host, c.detail);
        EXPECT_EQ(address.port, c.port);
    }
  }
}

}  // namespace
