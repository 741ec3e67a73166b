// Serial device paths: what is not a serial device is refused before it is touched, and a
// terminal is left with the settings it had, whatever the outcome of opening it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "device/zuv.h"
#include "tests/unit/libzuv/loopback_device.h"
#include "tests/unit/temp_file.h"

namespace {

using namespace std::chrono_literals;

TEST(serial_line, a_path_that_is_not_a_serial_device_is_refused_at_once) {
  temp_dir dir;
  const std::string folder = dir.path("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string file = dir.path("file");
  write_file(file, {1, 2, 3});
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/null"), folder, file, fifo}) {
    SCOPED_TRACE(path);
    zuv_context context{};
    // A timeout far beyond the bound below: nothing about such a path is worth waiting for.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(zuv_init(&context, 0, path.c_str(), 30000, 1760), ZUV_ERR_NOT_A_DEVICE);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(context.opaque[0], 0u);
  }
  EXPECT_EQ(read_file(file), (std::vector<uint8_t>{1, 2, 3}));
}

// The settings of a terminal that are worth comparing: flags, control characters and speeds.
struct terminal_settings {
  termios raw{};
  bool operator==(const terminal_settings& other) const {
    return raw.c_iflag == other.raw.c_iflag && raw.c_oflag == other.raw.c_oflag &&
           raw.c_cflag == other.raw.c_cflag && raw.c_lflag == other.raw.c_lflag &&
           std::memcmp(raw.c_cc, other.raw.c_cc, sizeof raw.c_cc) == 0 &&
           cfgetispeed(&raw) == cfgetispeed(&other.raw) && cfgetospeed(&raw) == cfgetospeed(&other.raw);
  }
};

void PrintTo(const terminal_settings& s, std::ostream* out) {
  *out << std::hex << "iflag " << s.raw.c_iflag << " oflag " << s.raw.c_oflag << " cflag " << s.raw.c_cflag
       << " lflag " << s.raw.c_lflag << std::dec << " speed " << cfgetospeed(&s.raw);
}

terminal_settings settings_of(int fd) {
  terminal_settings s;
  EXPECT_EQ(tcgetattr(fd, &s.raw), 0);
  return s;
}

// A terminal the library opened and gave up, or used and closed, has its settings back: a line
// that turned out not to be the device (a silent one, someone's terminal) is not left raw.
TEST(serial_line, a_terminal_is_left_with_the_settings_it_had) {
  for (const bool answering : {false, true}) {
    SCOPED_TRACE(answering ? "a device that answers, opened and closed" : "a terminal that does not answer");
    loopback_device served(served_link::pty, answering);
    // Settings no raw line has: echo, canonical input, software flow control, 9600 baud.
    termios cooked{};
    ASSERT_EQ(tcgetattr(served.terminal(), &cooked), 0);
    cooked.c_lflag |= ECHO | ICANON | ISIG;
    cooked.c_iflag |= IXON | ICRNL;
    cooked.c_oflag |= OPOST;
    cfsetispeed(&cooked, B9600);
    cfsetospeed(&cooked, B9600);
    ASSERT_EQ(tcsetattr(served.terminal(), TCSANOW, &cooked), 0);
    const terminal_settings before = settings_of(served.terminal());
    zuv_context context{};
    if (answering) {
      ASSERT_EQ(zuv_init(&context, 0, served.name().c_str(), 5000, 1760), ZUV_OK);
      zuv_status status{};
      EXPECT_EQ(zuv_cmd_get_status(&context, &status), ZUV_OK);
      EXPECT_EQ(zuv_close(&context), ZUV_OK);
    } else {
      EXPECT_EQ(zuv_init(&context, 0, served.name().c_str(), 100, 1760), ZUV_ERR_TIMEOUT);
    }
    EXPECT_EQ(settings_of(served.terminal()), before);
  }
}

}  // namespace
