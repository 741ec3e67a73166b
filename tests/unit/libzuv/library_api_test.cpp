/*
 * Drives the C interface of zuv.h through the life of a context: zuv_init with a device name,
 * commands, then zuv_close. Names starting with emu open an emulated device, and settings after
 * the colon can force what a call returns. The tests pin exact result codes, also for refused
 * names and arguments and for calls made before an open or after a close.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "device/zuv.h"

namespace {

TEST(library_api, open_names_and_their_results) {
  struct open_case {
    int32_t interface_type;
    const char* device;
    int32_t timeout;
    int32_t max_read_size;
    int32_t expected;
  };
  // A device that opens but is no serial line.
#ifdef _WIN32
  const char* const not_a_serial_line = "NUL";
#else
  const char* const not_a_serial_line = "/dev/null";
#endif
  // Interface 0 takes serial paths and 1 takes network names; a name of the other sort is an
  // argument error, not a failed open. Names starting with emu work with both, yet interface 2 is
  // refused even for them. A forced init result such as -42 comes back unchanged.
  const open_case cases[] = {
      {0, "emu", 500, 1760, ZUV_OK},
      {1, "emu:startup_ms=0", 500, 1760, ZUV_OK},
      {0, "emu:", 500, 1760, ZUV_OK},
      {0, "emu:init=-3", 500, 1760, -3},
      {0, "emu:init=-42,get_status=1", 500, 1760, -42},
      {0, "emu:nosuch=1", 500, 1760, ZUV_ERR_INVALID_ARGUMENT},
      {0, "emu:init=x", 500, 1760, ZUV_ERR_INVALID_ARGUMENT},
      {0, "/nonexistent/tty", 500, 1760, ZUV_ERR_NO_SUCH_DEVICE},
      {0, not_a_serial_line, 500, 1760, ZUV_ERR_NOT_A_DEVICE},
#ifdef _WIN32
      {0, "COM250", 500, 1760, ZUV_ERR_NO_SUCH_DEVICE},
#endif
      {1, "127.0.0.1:1", 500, 1760, ZUV_ERR_REFUSED},
      {1, "udp:127.0.0.1:1", 500, 1760, ZUV_ERR_REFUSED},
      {1, "host:0", 500, 1760, ZUV_ERR_INVALID_ARGUMENT},
      // The interface is taken at its word.
      {0, "127.0.0.1:1", 500, 1760, ZUV_ERR_INVALID_ARGUMENT},
      {0, "tcp:127.0.0.1:1", 500, 1760, ZUV_ERR_INVALID_ARGUMENT},
      {0, "udp:127.0.0.1:1", 500, 1760, ZUV_ERR_INVALID_ARGUMENT},
      {1, "/nonexistent/tty", 500, 1760, ZUV_ERR_INVALID_ARGUMENT},
      {1, not_a_serial_line, 500, 1760, ZUV_ERR_INVALID_ARGUMENT},
      {2, "emu", 500, 1760, ZUV_ERR_INVALID_ARGUMENT},
      {0, nullptr, 500, 1760, ZUV_ERR_INVALID_ARGUMENT},
      {0, "emu", 0, 1760, ZUV_ERR_INVALID_ARGUMENT},
      {0, "emu", 500, -1, ZUV_ERR_INVALID_ARGUMENT},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.device != nullptr ? c.device : "(null)");
    // The context starts zeroed for each row, so a zero in opaque[0] after a failed open shows
    // that zuv_init left no handle in it.
    zuv_context context{};
    EXPECT_EQ(zuv_init(&context, c.interface_type, c.device, c.timeout, c.max_read_size), c.expected);
    if (c.expected == ZUV_OK) {
      EXPECT_EQ(zuv_close(&context), 0);
    } else {
      EXPECT_EQ(context.opaque[0], 0u);  // nothing opened, nothing to close
    }
  }
}

TEST(library_api, operations_need_an_open_context) {
  zuv_context context{};
  zuv_status status{};
  EXPECT_EQ(zuv_cmd_get_status(&context, &status), ZUV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(zuv_cmd_reset(nullptr), ZUV_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(zuv_init(&context, 0, "emu", 500, 1760), 0);
  EXPECT_EQ(zuv_cmd_get_status(&context, nullptr), ZUV_ERR_INVALID_ARGUMENT);
  zuv_hash_chunk chunk{};
  chunk.length = 1025;
  EXPECT_EQ(zuv_cmd_hash_test_accumulate(&context, &chunk), ZUV_ERR_INVALID_ARGUMENT);
  // A null buffer with length 10 is an argument error; with length 0 it passes that check and the
  // answer is ZUV_ERR_NACK.
  EXPECT_EQ(zuv_cmd_start(&context, 1, nullptr, 10), ZUV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(zuv_cmd_start(&context, 1, nullptr, 0), ZUV_ERR_NACK);
  EXPECT_EQ(zuv_close(&context), 0);
  // Closing must leave the context marked as not open, so that a second close and a later command
  // are refused as on a fresh one.
  EXPECT_EQ(zuv_close(&context), ZUV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(zuv_cmd_get_status(&context, &status), ZUV_ERR_INVALID_ARGUMENT);
}

TEST(library_api, forced_results_per_operation) {
  zuv_context context{};
  // Stop and close are not named in these settings, so they still return 0.
  ASSERT_EQ(zuv_init(&context, 0, "emu:get_status=-3,reset=-6", 500, 1760), 0);
  zuv_status status{};
  EXPECT_EQ(zuv_cmd_get_status(&context, &status), -3);
  EXPECT_EQ(zuv_cmd_reset(&context), -6);
  EXPECT_EQ(zuv_cmd_stop(&context), 0);
  EXPECT_EQ(zuv_close(&context), 0);

  // A forced successful open opens the device as an unforced one does.
  ASSERT_EQ(zuv_init(&context, 0, "emu:init=0,startup_ms=0", 500, 1760), 0);
  EXPECT_EQ(zuv_cmd_get_status(&context, &status), 0);
  EXPECT_EQ(int32_t{status.ready_bytes}, 4096);
  EXPECT_EQ(zuv_close(&context), 0);
}

TEST(library_api, version_is_reported) { EXPECT_EQ(zuv_version(), 0x00010000u); }

}  // namespace
