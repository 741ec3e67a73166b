/*
 * Runs a real share server on a Unix socket in a temporary folder and talks to it as its clients
 * would, in raw request bytes. The fixture puts random bytes into the reserve and keeps a copy in
 * stream_, the server hands them out over the sockets, and the tests compare the answers with that
 * copy. Effects that a client cannot see are read from the server's counts, which are polled, and
 * from the log lines the fixture collects. The remaining test covers how the socket path is
 * checked, created, replaced and removed.
 */
#include "share/share_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "share/share_protocol.h"
#include "tests/tiling.h"

namespace {

using namespace std::chrono_literals;
using zuv::share::reserve;
using zuv::share::share_counts;
using zuv::share::share_server;

class share_server_test : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/share-test-XXXXXX";
    // mkdtemp writes the unique name into the array itself, so it must be a writable buffer and
    // not a literal.
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
    path_ = folder_ + "/share.sock";
  }
  void TearDown() override {
    // The server goes first: its log callback uses log_mutex_ and log_, which are declared after
    // server_ and would otherwise be destroyed before it.
    server_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Returns the server instead of storing it, so a test can try a second start while server_ still
  // runs. On failure the result is null and last_error_ holds the reason.
  std::unique_ptr<share_server> start(zuv::share::share_options options = {}) {
    if (options.paths.empty()) options.paths = {path_};
    std::string error;
    auto server = zuv::share::start_share_server(
        options, reserve_, [this](const std::string& line) {
          // Lines arrive while the test thread may be searching log_ in logged().
          const std::lock_guard<std::mutex> lock(log_mutex_);
          log_.push_back(line);
        },
        error);
    EXPECT_TRUE(server != nullptr || !error.empty());
    last_error_ = error;
    return server;
  }

  int connect_client() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    return fd;
  }

  // Loops because a stream socket may deliver an answer in parts. It blocks until size bytes are
  // there; when the connection ends or fails it returns what came so far, so a short result tells
  // that the server closed.
  static std::vector<uint8_t> receive(int fd, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t got = 0; got < size;) {
      const ssize_t n = recv(fd, bytes.data() + got, size - got, 0);
      if (n <= 0) {
        bytes.resize(got);
        break;
      }
      got += static_cast<size_t>(n);
    }
    return bytes;
  }

  static void send_all(int fd, std::vector<uint8_t> bytes) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error that the assertion reports,
    // instead of a SIGPIPE that would end the test program.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Fills the reserve with the next bytes of a random stream, as a reading loop would.
  void fill(size_t size) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random_());
    reserve_.put(reinterpret_cast<const uint8_t*>(bytes.data()), size, reserve::clock::now());
    // The copy must stay in step with the reserve, as the tiling looks for the clients' bytes in
    // it.
    stream_ += bytes;
  }

  // Polls every millisecond and returns the very counts that satisfied the predicate. It has no
  // time limit, so a state that is never reached shows as a test that does not end.
  template <typename Predicate>
  share_counts wait_for(Predicate holds) {
    for (;;) {
      const share_counts counts = server_->counts();
      if (holds(counts)) return counts;
      std::this_thread::sleep_for(1ms);
    }
  }

  bool logged(const std::string& part) {
    const std::lock_guard<std::mutex> lock(log_mutex_);
    for (const auto& line : log_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  std::string folder_, path_, last_error_;
  reserve reserve_{1 << 20, std::chrono::minutes(10)};
  std::unique_ptr<share_server> server_;
  std::mt19937 random_{7};
  std::string stream_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(share_server_test, answers_each_request_and_serves_every_byte_to_one_client_only) {
  server_ = start();
  ASSERT_NE(server_, nullptr) << last_error_;
  struct stat socket_file {};
  // lstat looks at the path itself and would not follow a symbolic link to a socket elsewhere.
  ASSERT_EQ(lstat(path_.c_str(), &socket_file), 0);
  EXPECT_TRUE(S_ISSOCK(socket_file.st_mode));
  EXPECT_EQ(socket_file.st_mode & 07777, 0660u);
  if (getuid() == 0) EXPECT_EQ(socket_file.st_gid, 0u);

  // Asked before the device was first open, the entropy per byte is answered once it is known, not
  // as 0 ("may not be credited"). The process id before it shows the request was read.
  const int early = connect_client();
  send_all(early, {0x04, 0x21});
  // The process id is answered as one length byte followed by that many decimal digits.
  const std::vector<uint8_t> early_pid = receive(early, 1);
  ASSERT_EQ(early_pid.size(), 1u);
  EXPECT_EQ(receive(early, early_pid[0]).size(), early_pid[0]);
  reserve_.set_entropy_per_byte(6.5);
  const std::vector<uint8_t> early_credit = receive(early, 4);
  ASSERT_EQ(early_credit.size(), 4u);
  // The value travels in thousandths: 6.5 becomes 6500.
  EXPECT_EQ(zuv::share::get_be32(early_credit.data()), 6500u);
  close(early);
  const int a = connect_client(), b = connect_client();
  // Nothing held: a non-blocking read gets nothing, and the level is 0.
  send_all(a, {0x01, 0x10, 0x00});
  // One count byte of 0 for the read, then four bytes of level.
  EXPECT_EQ(receive(a, 5), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  send_all(a, {0x21, 0x04});
  const std::vector<uint8_t> per_byte = receive(a, 4);
  EXPECT_EQ(zuv::share::get_be32(per_byte.data()), 6500u);
  const std::vector<uint8_t> pid_length = receive(a, 1);
  ASSERT_EQ(pid_length.size(), 1u);
  const std::vector<uint8_t> pid = receive(a, pid_length[0]);
  EXPECT_EQ(std::string(pid.begin(), pid.end()), std::to_string(getpid()));

  // Blocking and bulk reads wait for their bytes; pipelined requests are answered in order.
  send_all(a, {0x02, 200, 0x20, 0x00, 0x03, 0x00, 0x00});
  send_all(b, {0x02, 255, 0x01, 50});
  fill(300000);
  std::vector<uint8_t> from_a = receive(a, 200 + 0x030000);
  // The 256th byte is the count that precedes the answer to the second request. It is no part of
  // the stream, so it is cut out before the bytes are tiled.
  std::vector<uint8_t> from_b = receive(b, 255 + 1);
  const uint8_t b_now = from_b[255];
  from_b.resize(255);
  const std::vector<uint8_t> more_b = receive(b, b_now);
  from_b.insert(from_b.end(), more_b.begin(), more_b.end());
  ASSERT_EQ(from_a.size(), 200u + 0x030000);
  EXPECT_EQ(b_now, 50);
  // Every byte once: the two answers together tile the start of the stream.
  const zuv::testing::tiling t =
      zuv::testing::tile(stream_, {std::string(from_a.begin(), from_a.end()), std::string(from_b.begin(), from_b.end())});
  EXPECT_EQ(t.unplaced, 0u);
  EXPECT_EQ(t.overlap, 0u);
  EXPECT_EQ(t.gaps, 0u);
  EXPECT_EQ(t.end, from_a.size() + from_b.size());
  // 196808 + 306 = 197114 bytes served, which leaves 102886 held.
  EXPECT_EQ(t.end + reserve_.held(), 300000u);
  // Both clients belong to the user running the test, so their bytes add up under a single entry.
  const share_counts counts = wait_for([](const share_counts& c) { return c.served_by_user.size() == 1; });
  EXPECT_EQ(counts.served_by_user.begin()->second, from_a.size() + from_b.size());
  // The level: what is held, at the entropy per byte.
  send_all(a, {0x00});
  const std::vector<uint8_t> level = receive(a, 4);
  ASSERT_EQ(level.size(), 4u);
  // 102886 held bytes at 6.5 each make 668759.
  EXPECT_EQ(zuv::share::get_be32(level.data()), static_cast<uint32_t>(reserve_.held() * 6.5));
  close(a);
  close(b);
  wait_for([](const share_counts& c) { return c.clients == 0; });
  EXPECT_TRUE(logged("client pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid())));
}

TEST_F(share_server_test, a_hostile_client_costs_only_its_own_connection) {
  server_ = start();
  ASSERT_NE(server_, nullptr) << last_error_;
  fill(1 << 20);
  // One asks for a gigabyte and never reads; one writes entropy; one sends garbage; 500 come
  // and go without a word or halfway through a request.
  const int stalled = connect_client();
  // The size is 1 << 30, the largest the parser accepts and far more than the reserve holds.
  send_all(stalled, {0x20, 0x40, 0x00, 0x00, 0x00});
  const int writer = connect_client();
  send_all(writer, {0x03, 0x00, 0x08, 0x01, 0xaa});
  const int garbage = connect_client();
  send_all(garbage, {'G', 'E', 'T', ' ', '/'});
  // An empty result means the server ended the connection without an answer.
  EXPECT_TRUE(receive(writer, 1).empty()) << "closed";
  EXPECT_TRUE(receive(garbage, 1).empty()) << "closed";
  for (int i = 0; i < 500; ++i) {
    const int fd = connect_client();
    // Two of the five bytes of a bulk request, so the server is left with an incomplete request
    // when the client goes.
    if (i % 2 == 1) send_all(fd, {0x20, 0x00});
    close(fd);
  }
  const int good = connect_client();
  for (int i = 0; i < 20; ++i) {
    send_all(good, {0x02, 255});
    EXPECT_EQ(receive(good, 255).size(), 255u);
  }
  // The stalled and the good client remain. The 504 connections are these two, the writer, the
  // garbage sender and the 500 short ones; only the writer and the garbage sender count as
  // refused, the unfinished requests do not.
  const share_counts counts = wait_for([](const share_counts& c) { return c.clients == 2; });
  EXPECT_EQ(counts.refused_requests, 2u);
  EXPECT_EQ(counts.connections, 504u);
  EXPECT_TRUE(logged("wrote entropy"));
  EXPECT_TRUE(logged("an invalid request"));
  // The stalled client's bytes went to its socket's buffers: zuv-feed held none for it.
  close(stalled);
  // Only the good client is left; the server had already dropped the writer and the garbage
  // sender, although their descriptors are still open here.
  const share_counts after = wait_for([](const share_counts& c) { return c.clients == 1; });
  EXPECT_EQ(after.dropped_unread, 0u);
  close(good);
  close(writer);
  close(garbage);
}

TEST_F(share_server_test, the_socket_path_is_checked_before_it_is_used) {
  // A file of another kind is never removed.
  { std::FILE* f = std::fopen(path_.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  // path_ now names an ordinary empty file.
  EXPECT_EQ(start(), nullptr);
  EXPECT_NE(last_error_.find("is not a socket"), std::string::npos) << last_error_;
  std::filesystem::remove(path_);
  // A socket in use is refused; one that was left behind is replaced; the mode is what was asked.
  server_ = start({{path_}, "", "", 0600});
  ASSERT_NE(server_, nullptr) << last_error_;
  struct stat socket_file {};
  ASSERT_EQ(lstat(path_.c_str(), &socket_file), 0);
  EXPECT_EQ(socket_file.st_mode & 07777, 0600u);
  // server_ is still listening on the same path and keeps running, as start() does not touch it.
  EXPECT_EQ(start(), nullptr);
  EXPECT_NE(last_error_.find("is in use"), std::string::npos) << last_error_;
  const int left = socket(AF_UNIX, SOCK_STREAM, 0);
  server_.reset();
  EXPECT_NE(lstat(path_.c_str(), &socket_file), 0) << "removed at the end";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  // bind creates the socket file, and closing the descriptor does not remove it. That leaves a
  // socket nobody listens on, as a server that was killed would.
  ASSERT_EQ(bind(left, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(left);
  server_ = start();
  EXPECT_NE(server_, nullptr) << last_error_;
  EXPECT_EQ(start({{path_}, "no-such-user-here", "", 0660}), nullptr);
  // A name of 120 characters does not fit into sun_path, so the start has to fail and not use a
  // shortened path.
  EXPECT_EQ(start({{folder_ + "/" + std::string(120, 'x')}, "", "", 0660}), nullptr);
}

}  // namespace
