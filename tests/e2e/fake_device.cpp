/*
 * Serves an emulated device over TCP on loopback from a thread of the test process, with a
 * repeating pattern in place of its random bytes, so that a test knows which bytes to expect. The
 * constructor opens the port and starts the thread. serve() takes one connection at a time and
 * carries bytes between the socket and the device_server, which answers through pattern_device.
 * The destructor raises stop_ and joins the thread before it closes the listener.
 */
#include "tests/e2e/fake_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "daemon/device_server.h"
#include "emulated/emulated_device.h"

namespace {

// The emulated device's answers, but the pattern for its bytes.
class pattern_device final : public zuv::device {
 public:
  pattern_device(const zuv::emulator_settings& settings, std::string pattern, std::atomic<uint64_t>& streamed)
      : real_(settings, std::chrono::milliseconds(5000)), pattern_(std::move(pattern)), streamed_(streamed) {}

  int32_t get_status(zuv_status& status) override { return real_.get_status(status); }
  int32_t get_info(zuv_info& info) override { return real_.get_info(info); }
  int32_t get_config(zuv_config& config) override { return real_.get_config(config); }
  int32_t set_config(const zuv_config& config) override { return real_.set_config(config); }
  int32_t get_statistics(zuv_statistics& statistics) override { return real_.get_statistics(statistics); }
  // One-shot reads are answered here and do not reach the emulated device, so its state cannot
  // refuse them. Other modes and empty requests go through to it.
  int32_t start(int32_t mode, uint8_t* buffer, uint16_t size) override {
    if (mode == 1 && size > 0) {
      fill(buffer, size);
      return ZUV_OK;
    }
    return real_.start(mode, buffer, size);
  }
  // Succeeds whether or not continuous mode was started.
  int32_t read_continuous(uint8_t* buffer, uint32_t size) override {
    fill(buffer, size);
    return ZUV_OK;
  }
  int32_t stop() override { return real_.stop(); }
  int32_t reset() override { return real_.reset(); }
  int32_t hash_test_init() override { return real_.hash_test_init(); }
  int32_t hash_test_accumulate(const uint8_t* data, uint16_t length) override {
    return real_.hash_test_accumulate(data, length);
  }
  int32_t hash_test_digest(uint8_t digest[32]) override { return real_.hash_test_digest(digest); }
  int32_t update_init(uint32_t image_size, zuv_update_status& status) override {
    return real_.update_init(image_size, status);
  }
  int32_t update_chunk(const uint8_t* data, uint16_t length, zuv_update_status& status) override {
    return real_.update_chunk(data, length, status);
  }

 private:
  // The offset runs on across calls and connections: with the pattern "abc" a read of 4 bytes
  // gives "abca" and the next one starts at "b". The pattern must not be empty, as its size is the
  // divisor.
  void fill(uint8_t* buffer, size_t size) {
    for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<uint8_t>(pattern_[(offset_ + i) % pattern_.size()]);
    offset_ += size;
    streamed_ += size;
  }

  zuv::emulated_device real_;
  std::string pattern_;
  uint64_t offset_ = 0;
  std::atomic<uint64_t>& streamed_;
};

}  // namespace

// Members are destroyed in reverse order, so the server goes before the device and the settings it
// was built from.
struct fake_device::state {
  zuv::emulator_settings settings;
  std::unique_ptr<pattern_device> device;
  std::unique_ptr<zuv::device_server> server;
  int listener = -1;
};

fake_device::fake_device(std::string pattern) : state_(std::make_unique<state>()) {
  std::string error;
  if (!zuv::parse_emulator_settings("startup_ms=0", state_->settings, error)) throw std::runtime_error(error);
  state_->device = std::make_unique<pattern_device>(state_->settings, std::move(pattern), streamed_);
  state_->server = std::make_unique<zuv::device_server>(*state_->device, state_->settings);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the system for a free one, and getsockname then tells which it chose.
  // Listening begins before the thread starts, so a client can connect as soon as the constructor
  // returns.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  state_->listener = fd;
  address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  thread_ = std::thread([this] { serve(); });
}

fake_device::~fake_device() {
  // The thread uses the listener and the server, so it has to end first. Its polls wait at most 20
  // ms, which lets it notice the flag soon.
  stop_ = true;
  thread_.join();
  close(state_->listener);
}

void fake_device::serve() {
  while (!stop_) {
    pollfd p{state_->listener, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const int connection = accept4(state_->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    zuv::device_server& server = *state_->server;
    server.new_session();
    std::vector<uint8_t> input;
    for (bool open = true; open && !stop_;) {
      // POLLOUT is asked for only while output waits. An idle socket is nearly always writable,
      // and poll would return at once in a busy loop.
      pollfd c{connection, static_cast<short>(POLLIN | (server.has_output() ? POLLOUT : 0)), 0};
      if (poll(&c, 1, 20) <= 0) continue;
      if (c.revents & POLLIN) {
        uint8_t bytes[4096];
        const ssize_t n = read(connection, bytes, sizeof bytes);
        if (n <= 0) break;
        input.insert(input.end(), bytes, bytes + n);
      } else if (c.revents & (POLLHUP | POLLERR)) {
        break;
      }
      // receive() returns how many bytes it used. The rest stay at the front of the buffer and are
      // offered again on the next round.
      if (!input.empty()) input.erase(input.begin(), input.begin() + static_cast<long>(server.receive(input.data(), input.size())));
      if (c.revents & POLLOUT) {
        size_t size = 0;
        const uint8_t* pending = server.pending_output(1 << 16, size);
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // test process. A send may take part of the data, so the server is told the count actually
        // sent.
        const ssize_t n = size > 0 ? send(connection, pending, size, MSG_NOSIGNAL) : 0;
        if (n < 0) open = false;
        if (n > 0) server.sent(static_cast<size_t>(n));
      }
    }
    close(connection);
  }
}
