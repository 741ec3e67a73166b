// A process that forks while it holds a device open: the child inherits no working link (its copy
// of the descriptor is /dev/null, and calls on the inherited context fail with ZUV_ERR_LINK
// without touching the device), and the parent keeps the link, and alone ends it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "device/zuv.h"
#include "tests/unit/libzuv/loopback_device.h"

namespace {

using namespace std::chrono_literals;

// This process's descriptor of the link to `served`: over TCP or UDP the socket connected to the
// device's port, over a pseudo-terminal the terminal other than the test's own end. -1 if none.
int link_descriptor(const loopback_device& served) {
  const std::string& name = served.name();
  struct stat line{};
  const bool terminal = served.interface_type() == 0;
  if (terminal && stat(name.c_str(), &line) != 0) return -1;
  const auto port = static_cast<uint16_t>(terminal ? 0 : std::stoi(name.substr(name.rfind(':') + 1)));
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat info{};
    if (fd == served.terminal() || fstat(fd, &info) != 0) continue;
    if (terminal) {
      if (S_ISCHR(info.st_mode) && info.st_rdev == line.st_rdev) return fd;
      continue;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (S_ISSOCK(info.st_mode) && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// What a child finds, as its exit status: 0, or the bits of what went wrong.
enum child_failure : int {
  descriptor_still_open = 1,  // the link's descriptor is not /dev/null
  call_went_through = 2,      // a call on the inherited context did not fail with ZUV_ERR_LINK
  close_failed = 4,           // closing the inherited context failed
};

int check_in_child(zuv_context& context, int fd) {
  int failures = 0;
  struct stat info{}, null_device{};
  if (fstat(fd, &info) != 0 || stat("/dev/null", &null_device) != 0 || !S_ISCHR(info.st_mode) ||
      info.st_rdev != null_device.st_rdev) {
    failures |= descriptor_still_open;
  }
  zuv_status status{};
  if (zuv_cmd_get_status(&context, &status) != ZUV_ERR_LINK) failures |= call_went_through;
  if (zuv_close(&context) != ZUV_OK) failures |= close_failed;
  return failures;
}

int exit_status(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(fork, a_child_inherits_no_open_link) {
  const struct {
    served_link kind;
    const char* name;
  } links[] = {{served_link::pty, "pty"}, {served_link::tcp, "tcp"}, {served_link::udp, "udp"}};
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    loopback_device served(l.kind);
    zuv_context context{};
    ASSERT_EQ(zuv_init(&context, served.interface_type(), served.name().c_str(), 1000, 1760), ZUV_OK);
    const int fd = link_descriptor(served);
    ASSERT_GE(fd, 0);

    // A child that uses and closes its copy of the context, then exits.
    pid_t child = fork();
    if (child == 0) _exit(check_in_child(context, fd));
    ASSERT_GT(child, 0);
    EXPECT_EQ(exit_status(child), 0) << "bits of child_failure";
    // The parent's link works on, and the child said no goodbye in its name (over UDP that ends
    // the session).
    zuv_status status{};
    EXPECT_EQ(zuv_cmd_get_status(&context, &status), ZUV_OK);
    EXPECT_EQ(served.received(zuv::wire_op::bye), 0u);

    // A child that lives on while the parent closes: no copy of its own keeps the line open. It
    // says when it runs (the fork's handlers have run in it), then waits for the parent.
    int ready[2], go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    child = fork();
    if (child == 0) {
      char byte = 0;
      close(go[1]);
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      _exit(read(go[0], &byte, 1) == 0 ? 0 : 1);  // until the parent's end closes
    }
    ASSERT_GT(child, 0);
    close(go[0]);
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(zuv_close(&context), ZUV_OK);
    switch (l.kind) {
      case served_link::tcp:
        EXPECT_TRUE(served.wait_for_host_gone(10s)) << "the connection outlived the parent's close";
        break;
      case served_link::pty: {
        // The line's lock went with the parent's close: it opens again at once.
        zuv_context again{};
        EXPECT_EQ(zuv_init(&again, 0, served.name().c_str(), 1000, 1760), ZUV_OK);
        zuv_close(&again);
        break;
      }
      case served_link::udp:
        EXPECT_EQ(served.received(zuv::wire_op::bye), 1u);  // the parent's own goodbye
        break;
    }
    close(go[1]);
    EXPECT_EQ(exit_status(child), 0);
  }
}

}  // namespace
