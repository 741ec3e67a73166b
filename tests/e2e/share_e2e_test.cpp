// zuv-feed's share end to end: clients on its UNIX socket beside its other sinks, drawing from the
// seeded emulated device, whose stream tells where every byte they got came from.
#include <fcntl.h>
#include <linux/random.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/emulator_daemon.h"
#include "tests/e2e/feed_support.h"
#include "tests/tiling.h"

namespace {

using namespace std::chrono_literals;

/// One client of the share, speaking its requests.
class share_client {
 public:
  explicit share_client(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // A server that stops answering fails the test instead of holding it.
    const timeval limit{120, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~share_client() { close(fd_); }
  share_client(const share_client&) = delete;
  share_client& operator=(const share_client&) = delete;

  bool connected() const { return connected_; }
  bool send_bytes(std::initializer_list<uint8_t> bytes) {
    const std::vector<uint8_t> b(bytes);
    return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  /// Reads exactly `size` bytes (fewer when the connection ends or stalls) and appends them.
  size_t receive(std::string& into, size_t size, std::atomic<uint64_t>* progress = nullptr) {
    size_t got = 0;
    char buffer[65536];
    while (got < size) {
      const ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, size - got), 0);
      if (n <= 0) break;
      into.append(buffer, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      if (progress != nullptr) *progress += static_cast<uint64_t>(n);
    }
    return got;
  }
  /// The blocking read of the entropy-gathering protocol.
  size_t read_blocking(std::string& into, uint8_t size) {
    return send_bytes({0x02, size}) ? receive(into, size) : 0;
  }
  /// The non-blocking read: what the share had at once.
  size_t read_now(std::string& into, uint8_t size) {
    std::string count;
    if (!send_bytes({0x01, size}) || receive(count, 1) != 1) return 0;
    return receive(into, static_cast<uint8_t>(count[0]));
  }
  size_t read_bulk(std::string& into, uint32_t size, std::atomic<uint64_t>* progress = nullptr) {
    return send_bytes({0x20, static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                       static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)})
               ? receive(into, size, progress)
               : 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

/// The bytes that zuv-feed's log says it dropped: too old, tainted, read only to judge, unread.
uint64_t dropped_in(const std::string& log) {
  static const std::regex dropped("(dropped|, )([0-9]+) bytes (from the reserve|read only to judge|taken for it)");
  uint64_t total = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), dropped), end; it != end; ++it) total += std::stoull((*it)[2]);
  return total;
}

/// Whether this process may add to the kernel's entropy pool (root, with the capability).
bool kernel_pool_permitted() {
  const int fd = open("/dev/random", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  rand_pool_info info{};
  const bool permitted = ioctl(fd, RNDADDENTROPY, &info) == 0;
  close(fd);
  return permitted;
}

class share_e2e : public e2e {
 protected:
  std::string reference_stream(const std::string& device, uint64_t size) {
    const process_result r =
        zuv_cli({"-d", device, "--start", "-r", std::to_string(size), "--stop", "-o", path("reference")});
    EXPECT_EQ(r.status, 0) << r.output;
    return contents(path("reference"));
  }
  /// The bytes zuv-feed read from the device and passed as healthy, from its last statistics line.
  static uint64_t supplied(const std::string& log) {
    std::smatch match;
    const std::regex line("statistics: device [a-z]+, ([0-9]+) bytes supplied");
    uint64_t last = 0;
    for (const std::string& l : lines_of(log))
      if (std::regex_search(l, match, line)) last = std::stoull(match[1]);
    return last;
  }
};

TEST_F(share_e2e, every_reader_and_sink_gets_its_own_slice_of_the_healthy_stream) {
  const std::string socket_path = path("share"), fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The kernel's pool too, where this process may feed it: what it takes is no reader's.
  const bool kernel = getuid() == 0 && kernel_pool_permitted();
  std::vector<std::string> arguments = {"-d", "emu:seed=51", "--serve", socket_path, "--output", fifo, "-v"};
  if (kernel) arguments.insert(arguments.end(), {"--kernel", "--allow-emulated", "--interval", "1"});
  logged_feed feed(path("log"), arguments);
  // The output's reader: slow, so that it does not take everything the others leave.
  std::string from_output;
  std::thread output_reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      from_output.append(buffer, static_cast<size_t>(n));
      std::this_thread::sleep_for(1ms);
    }
    close(fd);
  });
  feed.wait_for("serving on ");
  // Four kinds of readers at once: three blocking ones, one that never waits, one bulk reader;
  // each keeps its answers apart.
  std::vector<std::vector<std::string>> got(5);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      share_client c(socket_path);
      ASSERT_TRUE(c.connected());
      for (int n = 0; n < 300; ++n) ASSERT_EQ(c.read_blocking(got[i].emplace_back(), 255), 255u);
    });
  }
  readers.emplace_back([&] {
    share_client c(socket_path);
    ASSERT_TRUE(c.connected());
    for (size_t total = 0; total < 20000;) total += c.read_now(got[3].emplace_back(), 200);
  });
  readers.emplace_back([&] {
    share_client c(socket_path);
    ASSERT_TRUE(c.connected());
    for (int n = 0; n < 3; ++n) ASSERT_EQ(c.read_bulk(got[4].emplace_back(), 1u << 20), 1u << 20);
  });
  for (auto& r : readers) r.join();
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0) << feed.log();
  output_reader.join();
  const std::string log = feed.log();
  EXPECT_GT(from_output.size(), 0u) << log;
  std::vector<std::string> pieces = {from_output};
  size_t total = from_output.size();
  for (const auto& answers : got) {
    for (const std::string& answer : answers) {
      pieces.push_back(answer);
      total += answer.size();
    }
  }
  const std::string stream = reference_stream("emu:seed=51", supplied(log) + (4u << 20));
  const zuv::testing::tiling t = zuv::testing::tile(stream, pieces);
  EXPECT_EQ(t.unplaced, 0u) << "bytes that are not the device's";
  // Who got a byte served twice: the output (piece 0) or which reader's answer, and where in it.
  const auto holders = [&](size_t at) {
    std::string text;
    // The 16 bytes that end with it, and the 16 that begin with it.
    for (const size_t start : {at >= 15 ? at - 15 : 0, at}) {
      const std::string window = stream.substr(start, 16);
      for (size_t n = 0; n < pieces.size(); ++n)
        for (size_t i = pieces[n].find(window); i != std::string::npos; i = pieces[n].find(window, i + 1))
          text += " piece " + std::to_string(n) + " (" + std::to_string(pieces[n].size()) + " bytes) at " +
                  std::to_string(i + at - start);
    }
    return text;
  };
  std::string overlapping;
  for (size_t k = 1; k < t.pieces.size(); ++k) {
    if (t.pieces[k].first < t.pieces[k - 1].second) {
      overlapping += " [" + std::to_string(t.pieces[k - 1].first) + ", " + std::to_string(t.pieces[k - 1].second) +
                     ") and [" + std::to_string(t.pieces[k].first) + ", " + std::to_string(t.pieces[k].second) +
                     "), the first of these bytes held by" + holders(t.pieces[k].first) + ";";
    }
  }
  EXPECT_EQ(t.overlap, 0u) << "bytes served twice:" << overlapping;
  // A gap is only what the log says was dropped or fed to the kernel, and what the output took
  // before its reader stopped.
  uint64_t to_kernel = 0;
  static const std::regex fed("fed the kernel ([0-9]+) bytes");
  for (std::sregex_iterator it(log.begin(), log.end(), fed), end; it != end; ++it) to_kernel += std::stoull((*it)[1]);
  EXPECT_EQ(to_kernel > 0, kernel) << log;
  EXPECT_LE(t.gaps, dropped_in(log) + to_kernel + (64u << 10)) << log;
  EXPECT_LE(t.end, supplied(log));
  EXPECT_GT(total, 3u << 20);
}

TEST_F(share_e2e, a_greedy_reader_leaves_the_others_and_the_kernel_their_turns) {
  // A device paced at 4 MB/s: bytes are scarce, and every reader waits for its turn.
  emulator_daemon daemon(transport::tcp, root.string(), "seed=52,startup_ms=0,link_rate=4000000",
                         {"--idle-timeout", "0"});
  const bool kernel = getuid() == 0 && kernel_pool_permitted();
  std::vector<std::string> arguments = {"-i", "tcpudp", "-d", daemon.address(), "--serve", path("share"), "-v"};
  if (kernel) arguments.insert(arguments.end(), {"--kernel", "--interval", "1"});
  logged_feed feed(path("log"), arguments);
  feed.wait_for("serving on ");
  std::atomic<uint64_t> greedy_got{0};
  std::atomic<bool> done{false};
  std::thread greedy([&] {
    share_client c(path("share"));
    std::string sink;
    while (!done) {
      sink.clear();
      c.read_bulk(sink, 1u << 30, &greedy_got);
    }
  });
  // Wait until the greedy reader pulls.
  while (greedy_got < (1u << 20)) std::this_thread::sleep_for(1ms);
  // What the greedy reader got while each request of a slow one waited.
  std::vector<std::vector<uint64_t>> waits(3);
  std::vector<std::thread> slow;
  for (size_t i = 0; i < 3; ++i) {
    slow.emplace_back([&, i] {
      share_client c(path("share"));
      std::string bytes;
      for (int n = 0; n < 50; ++n) {
        const uint64_t before = greedy_got;
        ASSERT_EQ(c.read_blocking(bytes, 255), 255u);
        waits[i].push_back(greedy_got - before);
      }
    });
  }
  for (auto& s : slow) s.join();
  if (kernel) {
    // The kernel's pool is fed once a second, with the greedy reader still pulling.
    const size_t feeds = feed.matching("fed the kernel").size();
    feed.wait_for("fed the kernel", feeds + 2);
  }
  done = true;
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0);
  greedy.join();
  // A waiting reader waits for at most one turn (64 KiB) of every other reader; the greedy one also
  // had what filled its socket and the server's buffer for it before the request came.
  for (size_t i = 0; i < 3; ++i) {
    std::vector<uint64_t> w = waits[i];
    ASSERT_EQ(w.size(), 50u);
    std::sort(w.begin(), w.end());
    EXPECT_LE(w[w.size() / 2], 1u << 20) << "median, reader " << i;
    EXPECT_LE(w.back(), 4u << 20) << "most, reader " << i;
  }
  if (!kernel) GTEST_SKIP() << "the kernel's pool takes root with CAP_SYS_ADMIN: its share was not tried";
}

TEST_F(share_e2e, hundreds_of_stalled_clients_hold_bounded_memory_and_the_others_are_served) {
  logged_feed feed(path("log"), {"-d", "emu:seed=53", "--serve", path("share")});
  feed.wait_for("serving on ");
  // 500 clients each ask for a gigabyte and never read; 200 more come and go.
  std::vector<std::unique_ptr<share_client>> stalled;
  for (int i = 0; i < 500; ++i) {
    stalled.push_back(std::make_unique<share_client>(path("share")));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->send_bytes({0x20, 0x40, 0x00, 0x00, 0x00}));
  }
  for (int i = 0; i < 200; ++i) {
    share_client c(path("share"));
    if (i % 2 == 0) c.send_bytes({0x02});
  }
  share_client good(path("share"));
  std::string bytes;
  for (int n = 0; n < 40; ++n) ASSERT_EQ(good.read_blocking(bytes, 255), 255u);
  ASSERT_EQ(good.read_bulk(bytes, 1u << 20), 1u << 20);
  feed.wait_for("client pid [0-9]+ uid [0-9]+ gid [0-9]+ connected", 701);
  // Each stalled client holds one turn at most, besides its socket's buffers in the kernel.
  const uint64_t resident = resident_bytes(feed.pid());
#if defined(__SANITIZE_ADDRESS__)
  const uint64_t bound = 1u << 30;  // the sanitizer's own shadow and quarantine
#else
  const uint64_t bound = 160u << 20;
#endif
  EXPECT_LE(resident, bound) << resident;
  stalled.clear();
  feed.wait_for("left: [0-9]+ bytes served", 700);
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0);
}

TEST_F(share_e2e, nothing_read_after_a_fault_reaches_a_client) {
  constexpr uint64_t fault_at = 40000000;  // samples: 10 MB of factory output
  const std::string healthy = reference_stream("emu:seed=21", fault_at / 4);
  logged_feed feed(path("log"), {"-d", "emu:seed=21,stuck=2048,fault_at=" + std::to_string(fault_at), "--serve",
                                 path("share"), "--reserve", "4194304"});
  feed.wait_for("serving on ");
  std::string got;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    share_client c(path("share"));
    while (c.read_bulk(got, 1u << 20) == 1u << 20) {
    }
    reading = false;
  });
  // The fault lasts: window after window is withheld, and what waited in the reserve is dropped.
  feed.wait_for("withheld [0-9]+ bytes", 2);
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0);
  reader.join();
  const zuv::testing::tiling t = zuv::testing::tile(healthy, {got});
  EXPECT_GT(got.size(), 0u);
  EXPECT_EQ(t.unplaced, 0u) << "bytes from after the fault were served";
  EXPECT_EQ(t.overlap, 0u);
}

TEST_F(share_e2e, systemd_passes_the_socket_and_it_stays_when_the_run_ends) {
  if (access("/usr/bin/systemd-socket-activate", X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate";
  const std::string socket_path = path("activated");
  logged_feed feed(path("log"), {"-d", "emu:seed=54", "--serve", socket_path},
                   "/usr/bin/systemd-socket-activate -l '" + socket_path + "'");
  // The socket is there before zuv-feed runs: the first client starts it. The file appears when
  // systemd-socket-activate binds it, a moment before it listens, and a connection is refused in
  // between: the client tries until one is accepted.
  {
    std::unique_ptr<share_client> c;
    const auto patience = std::chrono::steady_clock::now() + 120s;
    while (!(c = std::make_unique<share_client>(socket_path))->connected() &&
           std::chrono::steady_clock::now() < patience) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(c->connected());
    std::string bytes;
    EXPECT_EQ(c->read_blocking(bytes, 64), 64u);
    const std::string stream = reference_stream("emu:seed=54", 1u << 20);
    EXPECT_EQ(zuv::testing::tile(stream, {bytes}).unplaced, 0u);
  }
  feed.wait_for("serving on " + socket_path);
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0);
  struct stat s {};
  EXPECT_EQ(lstat(socket_path.c_str(), &s), 0) << "the socket is systemd's: it stays";
}

}  // namespace
