// The provider's client of zuv-feed's share against a fake share in the test: what it asks for and
// hands on, how each misbehaviour of the share fails a draw, the connection it keeps and makes
// again, the users it trusts, and a forked child's connection of its own.
#include "provider/seed_share.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/unit/provider/fake_share.h"
#include "tests/unit/temp_file.h"

namespace {

using zuv::provider::draw_result;
using zuv::provider::failure;
using zuv::provider::provider_settings;
using zuv::provider::seed_share;

provider_settings share_settings(const std::string& path, int32_t timeout_ms = 60000, uid_t trusted = 0) {
  provider_settings settings;
  settings.shares = {path};
  settings.timeout_ms = timeout_ms;
  settings.share_uid = trusted;
  return settings;
}

// The uid the fake share runs as in these tests: trusted as root, or the user given.
uid_t own_uid() { return geteuid(); }

class share_test : public testing::Test {
 protected:
  std::string socket_path() const { return scratch.path("share"); }
  // A client that trusts the user running the tests, as it does root.
  seed_share client(int32_t timeout_ms = 60000) {
    return seed_share(share_settings(socket_path(), timeout_ms, own_uid()));
  }
  temp_dir scratch;
};

TEST_F(share_test, draws_take_the_bytes_the_credit_asks_for_over_one_connection) {
  const struct {
    uint32_t thousandths;
    unsigned bits;
    size_t min_size, max_size;
    size_t expected;
  } cases[] = {
      {8000, 256, 32, 1000, 32},                             // a reseed of OpenSSL's default generator
      {8000, 256, 48, 1000, 48},                             // its instantiation
      {6000, 256, 32, 1000, 43}, {500, 256, 32, 1000, 512},  // past an EGD read: one bulk read
      {8000, 0, 1, 1000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thousandths);
    fake_share share(socket_path(), c.thousandths);
    seed_share source = client();
    draw_result result;
    EXPECT_DOUBLE_EQ(source.entropy_per_byte(result), c.thousandths / 1000.0);
    std::vector<uint8_t> first, second;
    ASSERT_TRUE(source.draw_entropy(c.bits, c.min_size, c.max_size, first)) << result.detail;
    ASSERT_TRUE(source.draw_entropy(c.bits, c.min_size, c.max_size, second));
    ASSERT_EQ(first.size(), c.expected);
    const std::vector<share_connection> seen = share.connections();
    ASSERT_EQ(seen.size(), 1u) << "a connection for each draw";
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, seen[0].served);
    // The entropy per byte once, then one read per draw.
    std::vector<uint8_t> read = c.expected <= 255
                                    ? std::vector<uint8_t>{0x02, static_cast<uint8_t>(c.expected)}
                                    : std::vector<uint8_t>{0x20, 0, 0, static_cast<uint8_t>(c.expected >> 8),
                                                           static_cast<uint8_t>(c.expected)};
    std::vector<uint8_t> expected_requests = {0x21};
    expected_requests.insert(expected_requests.end(), read.begin(), read.end());
    expected_requests.insert(expected_requests.end(), read.begin(), read.end());
    EXPECT_EQ(seen[0].requests, expected_requests);
  }
}

TEST_F(share_test, the_generator_takes_full_entropy_bytes_only) {
  {
    fake_share share(socket_path(), 8000);
    seed_share source = client();
    std::vector<uint8_t> bytes(65536);
    ASSERT_TRUE(source.draw_full_entropy(bytes.data(), 255));
    ASSERT_TRUE(source.draw_full_entropy(bytes.data() + 255, bytes.size() - 255));
    const std::vector<share_connection> seen = share.connections();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(bytes, seen[0].served);
    EXPECT_EQ(seen[0].requests, (std::vector<uint8_t>{0x21, 0x02, 255, 0x20, 0, 0, 0xFF, 0x01}));
  }
  fake_share weaker(socket_path(), 7999);
  seed_share source = client();
  uint8_t bytes[32];
  const draw_result result = source.draw_full_entropy(bytes, sizeof bytes);
  EXPECT_EQ(result.kind, failure::not_credited);
  EXPECT_NE(result.detail.find("full-entropy"), std::string::npos) << result.detail;
}

TEST_F(share_test, credits_the_share_does_not_allow_fail_the_draw) {
  const struct {
    uint32_t thousandths;
    failure kind;
    const char* detail;
  } cases[] = {
      {0, failure::not_credited, "says its bytes carry no entropy"},
      {8001, failure::share_invalid, "8001 thousandths of a bit, more than 8000"},
      {0xFFFFFFFF, failure::share_invalid, "4294967295 thousandths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thousandths);
    fake_share share(socket_path(), c.thousandths);
    seed_share source = client();
    draw_result result;
    EXPECT_EQ(source.entropy_per_byte(result), 0);
    EXPECT_EQ(result.kind, c.kind);
    std::vector<uint8_t> bytes;
    result = source.draw_entropy(256, 32, 1000, bytes);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << result.detail;
    EXPECT_TRUE(bytes.empty());
  }
}

TEST_F(share_test,
       a_share_that_fails_an_answer_fails_the_draw_within_the_timeout_and_the_next_draw_connects_anew) {
  constexpr int timeout_ms = 300;
  const struct {
    answer how;
    failure kind;
    const char* detail;
  } cases[] = {
      {answer::short_then_close, failure::share_lost, "closed the connection after 31 of 32 bytes"},
      {answer::close, failure::share_lost, "closed the connection after 0 of 32 bytes"},
      {answer::short_then_hold, failure::share_timeout,
       "did not answer within the timeout, after 31 of 32 bytes"},
      {answer::hold, failure::share_timeout, "did not answer within the timeout, after 0 of 32 bytes"},
      // A byte well within the timeout each, but the draw's 32 would take 1.6 s: it ends at its
      // deadline all the same.
      {answer::trickle, failure::share_timeout, "did not answer within the timeout"},
  };
  fake_share share(socket_path());
  seed_share source = client(timeout_ms);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(source.draw_entropy(256, 32, 1000, bytes));
  size_t connections = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    share.set(c.how);
    const auto start = std::chrono::steady_clock::now();
    const draw_result failed = source.draw_entropy(256, 32, 1000, bytes);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failed.kind, c.kind);
    EXPECT_NE(failed.detail.find(c.detail), std::string::npos) << failed.detail;
    EXPECT_NE(failed.detail.find(socket_path()), std::string::npos) << failed.detail;
    EXPECT_TRUE(bytes.empty());
    if (c.kind == failure::share_timeout) EXPECT_GE(took, std::chrono::milliseconds(timeout_ms));
    share.set(answer::full);
    ASSERT_TRUE(source.draw_entropy(256, 32, 1000, bytes));
    const std::vector<share_connection> seen = share.connections();
    ASSERT_EQ(seen.size(), ++connections) << "the draw after a failure connects anew";
    EXPECT_EQ(bytes, seen.back().served)
        << "the answer abandoned with the failed draw was taken for this one";
  }
}

TEST_F(share_test, a_connection_the_share_ended_between_draws_is_replaced_before_the_next) {
  std::vector<uint8_t> bytes;
  auto share = std::make_unique<fake_share>(socket_path());
  seed_share source = client();
  ASSERT_TRUE(source.draw_entropy(256, 32, 1000, bytes));
  // zuv-feed closed it, then restarted.
  share->drop_connections();
  ASSERT_TRUE(source.draw_entropy(256, 32, 1000, bytes));
  EXPECT_EQ(share->connections().size(), 2u);
  share.reset();
  share = std::make_unique<fake_share>(socket_path());
  ASSERT_TRUE(source.draw_entropy(256, 32, 1000, bytes));
  EXPECT_EQ(bytes, share->connections().at(0).served);
}

// The descriptors open in the process, but for the one that lists them.
std::set<int> open_descriptors() {
  std::set<int> open;
  DIR* listing = opendir("/proc/self/fd");
  for (const dirent* entry; listing != nullptr && (entry = readdir(listing)) != nullptr;) {
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(listing))
      open.insert(std::atoi(entry->d_name));
  }
  if (listing != nullptr) closedir(listing);
  return open;
}

// Whether `fd` is still the empty file it was made as: open, a regular file, nothing written.
bool untouched_file(int fd) {
  struct stat file {};
  return fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_size == 0;
}

TEST_F(share_test, a_descriptor_the_program_closed_and_gave_to_a_file_is_left_to_it) {
  // Programs close descriptors they did not open (daemons close them all), in a forked child or
  // in the process itself; the number then goes to the next file opened.
  fake_share share(socket_path());
  seed_share source = client();
  std::vector<uint8_t> bytes;
  const std::set<int> before = open_descriptors();
  ASSERT_TRUE(source.draw_entropy(256, 32, 1000, bytes));
  // The connection: the new descriptor connected to the share's path (the share's own side of it,
  // in this process too, is bound to it).
  std::vector<int> opened;
  const std::set<int> after = open_descriptors();
  std::ranges::set_difference(after, before, std::back_inserter(opened));
  std::erase_if(opened, [&](int fd) {
    sockaddr_un peer{};
    socklen_t size = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sun_path != socket_path();
  });
  ASSERT_EQ(opened.size(), 1u);
  const int connection = opened[0];
  const auto take_over = [&](const std::string& name) {
    const int file = open(scratch.path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return file >= 0 && dup2(file, connection) == connection && close(file) == 0;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<uint8_t> drawn;
    const bool drew = take_over("child") && source.draw_entropy(256, 32, 1000, drawn);
    _exit(drew && untouched_file(connection) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's file was used or closed";
  ASSERT_TRUE(take_over("parent"));
  ASSERT_TRUE(source.draw_entropy(256, 32, 1000, bytes));
  EXPECT_TRUE(untouched_file(connection)) << "the file was used or closed";
  close(connection);
  const std::vector<share_connection> seen = share.connections();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(bytes, std::vector<uint8_t>(seen[2].served.end() - 32, seen[2].served.end()));
}

TEST_F(share_test, a_share_that_cannot_be_reached_fails_the_draw) {
  // A regular file, and a socket that nobody listens on any more.
  write_file(scratch.path("file"), {1, 2, 3});
  { fake_share gone(scratch.path("gone")); }
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, scratch.path("stale").c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(stale);
  const struct {
    std::string path;
    const char* detail;
  } cases[] = {
      {scratch.path("missing"), "No such file or directory"},
      {scratch.path("file"), "Connection refused"},
      {scratch.path("stale"), "Connection refused"},
      {scratch.path("gone"), "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    seed_share source(share_settings(c.path));
    std::vector<uint8_t> bytes;
    const draw_result result = source.draw_entropy(256, 32, 1000, bytes);
    EXPECT_EQ(result.kind, failure::share_unreachable);
    EXPECT_EQ(result.detail, "connecting to " + c.path + ": " + c.detail);
  }
}

TEST_F(share_test, only_root_or_the_user_named_may_serve_the_share) {
  // The share is served by another user than root: nobody, when the tests run as root; the user
  // running them otherwise.
  uid_t server = own_uid();
  pid_t child = -1;
  std::string path = socket_path();
  std::unique_ptr<fake_share> share;
  if (server == 0) {
    server = 65534;
    ASSERT_EQ(mkdir(scratch.path("open").c_str(), 0777), 0);
    ASSERT_EQ(chmod(scratch.path("open").c_str(), 0777), 0);
    path = scratch.path("open/share");
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
          setresuid(65534, 65534, 65534) != 0) {
        _exit(3);
      }
      fake_share::serve_here(path, 8000);
    }
    // Serving once the socket takes connections (it exists a moment before it listens).
    const auto listening = [&path] {
      const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      const bool ok = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(probe);
      return ok;
    };
    while (!listening()) {
      ASSERT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the share as nobody ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    share = std::make_unique<fake_share>(path);
  }
  const struct {
    uid_t trusted;
    failure kind;
    std::string detail;
  } cases[] = {
      {0, failure::share_untrusted,
       path + " is served by uid " + std::to_string(server) + " (process " +
           std::to_string(child > 0 ? child : getpid()) +
           "), not by root; share_user names the one other user trusted to serve it"},
      {server + 1, failure::share_untrusted,
       "not by root or uid " + std::to_string(server + 1) + " (share_user)"},
      {server, failure::none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trusted);
    seed_share source(share_settings(path, 60000, c.trusted));
    std::vector<uint8_t> bytes;
    const draw_result result = source.draw_entropy(256, 32, 1000, bytes);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << result.detail;
    EXPECT_EQ(bytes.size(), c.kind == failure::none ? 32u : 0u);
  }
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

TEST_F(share_test, a_forked_child_draws_over_a_connection_of_its_own) {
  // The parent draws in a thread of its own all along, before, during and after the fork; the
  // child draws as many times and sends back what it got.
  fake_share share(socket_path());
  seed_share source = client();
  std::vector<uint8_t> parent_bytes, bytes;
  ASSERT_TRUE(source.draw_entropy(256, 32, 1000, bytes));
  parent_bytes = bytes;
  std::atomic<bool> forked{false};
  std::atomic<int> parent_failures{0};
  std::thread parent([&] {
    std::vector<uint8_t> drawn;
    for (int i = 0; i < 400 || !forked; ++i) {
      if (!source.draw_entropy(256, 32, 1000, drawn)) ++parent_failures;
      parent_bytes.insert(parent_bytes.end(), drawn.begin(), drawn.end());
    }
  });
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    std::vector<uint8_t> drawn;
    for (int i = 0; i < 200; ++i) {
      if (!source.draw_entropy(256, 32, 1000, drawn)) _exit(2);
      if (write(pipe_fds[1], drawn.data(), drawn.size()) != static_cast<ssize_t>(drawn.size())) _exit(3);
    }
    _exit(0);
  }
  forked = true;
  close(pipe_fds[1]);
  std::vector<uint8_t> child_bytes;
  uint8_t buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    child_bytes.insert(child_bytes.end(), buffer, buffer + n);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  parent.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(parent_failures, 0);
  // Each side's bytes are exactly the stream of its own connection, in order, and nothing else.
  const std::vector<share_connection> seen = share.connections();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].peer, getpid());
  EXPECT_EQ(seen[1].peer, child);
  EXPECT_EQ(child_bytes.size(), 200u * 32);
  EXPECT_EQ(child_bytes, seen[1].served);
  EXPECT_EQ(parent_bytes, seen[0].served);
}

}  // namespace
