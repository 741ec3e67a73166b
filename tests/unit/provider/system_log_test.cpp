// Lines for the system log, as a syslog socket receives them.
#include "provider/system_log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "tests/unit/temp_file.h"

namespace {

TEST(system_log, a_line_reaches_the_log_socket_as_syslog_formats_it) {
  temp_dir scratch;
  const std::string path = scratch.path("log");
  const int log = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  // Bound before the line is sent, so the datagram waits in this socket's queue and the recv below
  // can fetch it in the same thread.
  ASSERT_EQ(bind(log, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(zuv::provider::send_log_line(path.c_str(), LOG_USER | LOG_WARNING, "the QRNG share is back"));
  char line[512];
  const ssize_t n = recv(log, line, sizeof line, 0);
  close(log);
  ASSERT_GT(n, 0);
  // LOG_USER is 8 and LOG_WARNING 4, which gives the <12>. A day below 10 is padded with a space,
  // hence [ 123]. regex_match must cover the whole datagram, so a trailing newline or zero byte
  // would fail the test too.
  EXPECT_TRUE(
      std::regex_match(std::string(line, static_cast<size_t>(n)),
                       std::regex("<12>[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} zuv-provider\\[" +
                                  std::to_string(getpid()) + "\\]: the QRNG share is back")))
      << std::string(line, static_cast<size_t>(n));
  // No log there: nothing sent, nothing waited for.
  EXPECT_FALSE(zuv::provider::send_log_line(scratch.path("none").c_str(), LOG_USER | LOG_WARNING, "lost"));
}

}  // namespace
