#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "feed/platform.h"
#ifdef __linux__
#include <linux/random.h>
#include <sys/ioctl.h>
#endif

#include <atomic>
#include <cstring>
#include <vector>

namespace zuv::feed {

namespace {

std::atomic<bool> stop_flag{false}, reopen_flag{false}, report_flag{false};
// Written by the handlers, so that a wait in poll() ends when a signal arrives.
int wake_pipe[2] = {-1, -1};

void on_signal(int number) {
  const int saved = errno;
  if (number == SIGTERM || number == SIGINT) stop_flag = true;
  if (number == SIGHUP) reopen_flag = true;
  if (number == SIGUSR1) report_flag = true;
  const char byte = 0;
  if (wake_pipe[1] >= 0) (void)!write(wake_pipe[1], &byte, 1);
  errno = saved;
}

void drain_wake_pipe() {
  char bytes[64];
  while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

// Polls `fd` for `events` (none: only the signals) for up to `limit`; true when `fd` is ready.
bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
  pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {fd, events, 0}};
  const int count = fd >= 0 ? 2 : 1;
  const int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(limit.count()));
  if (ready > 0 && (fds[0].revents & POLLIN)) drain_wake_pipe();
  return ready > 0 && count == 2 && (fds[1].revents & events) != 0;
}

class descriptor_output final : public output_channel {
 public:
  descriptor_output(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~descriptor_output() override {
    if (owned_) close(fd_);
  }
  descriptor_output(const descriptor_output&) = delete;
  descriptor_output& operator=(const descriptor_output&) = delete;

  write_result write_all(const uint8_t* data, size_t size) override {
    while (size > 0) {
      const ssize_t n = write(fd_, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
      } else if (n < 0 && errno == EPIPE) {
        return write_result::reader_gone;
      } else if (n < 0 && errno == EAGAIN) {
        wait_for(fd_, POLLOUT, std::chrono::milliseconds(-1));
      } else if (n < 0 && errno == EINTR) {
        // A signal: a stop is seen by the caller once this window is out.
      } else {
        return write_result::failed;
      }
    }
    return write_result::written;
  }

 private:
  int fd_;
  bool owned_;
};

#ifdef __linux__
class linux_entropy_pool final : public entropy_pool {
 public:
  explicit linux_entropy_pool(int fd) : fd_(fd) {}
  ~linux_entropy_pool() override { close(fd_); }
  linux_entropy_pool(const linux_entropy_pool&) = delete;
  linux_entropy_pool& operator=(const linux_entropy_pool&) = delete;

  bool wait_for_demand(std::chrono::milliseconds limit) override { return wait_for(fd_, POLLOUT, limit); }

  std::string add(const uint8_t* data, size_t size, uint32_t bits) override {
    std::vector<uint8_t> request(sizeof(rand_pool_info) + size);
    auto* info = reinterpret_cast<rand_pool_info*>(request.data());
    info->entropy_count = static_cast<int>(bits);
    info->buf_size = static_cast<int>(size);
    if (size > 0) std::memcpy(request.data() + sizeof(rand_pool_info), data, size);
    if (ioctl(fd_, RNDADDENTROPY, info) == 0) return "";
    return errno == EPERM ? "adding entropy needs the capability CAP_SYS_ADMIN" : std::strerror(errno);
  }

 private:
  int fd_;
};
#endif

}  // namespace

void install_signal_handlers() {
  if (wake_pipe[0] < 0 && pipe(wake_pipe) == 0) {
    for (const int fd : wake_pipe) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (const int fd : wake_pipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaction(number, &action, nullptr);
  // A reader that goes away is a write error (EPIPE), which ends the run cleanly.
  signal(SIGPIPE, SIG_IGN);
}

signal_requests take_signal_requests() {
  signal_requests requests;
  requests.stop = stop_flag.load();
  requests.reopen = reopen_flag.exchange(false);
  requests.report = report_flag.exchange(false);
  return requests;
}

bool stop_requested() { return stop_flag.load(); }

void pause_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!stop_flag && !reopen_flag) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    wait_for(-1, 0, left);
  }
}

std::unique_ptr<output_channel> open_output(const std::string& path, std::string& error) {
  if (path == "-") return std::make_unique<descriptor_output>(STDOUT_FILENO, false);
  // A FIFO opens once a reader has it: the wait ends on a signal too.
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  } while (fd < 0 && errno == EINTR && !stop_flag);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    error = std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::make_unique<descriptor_output>(fd, true);
}

std::unique_ptr<entropy_pool> open_entropy_pool(std::string& error) {
#ifdef __linux__
  const int fd = open("/dev/random", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("/dev/random: ") + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<linux_entropy_pool>(fd);
#else
  error = "the kernel's entropy pool is fed on Linux only";
  return nullptr;
#endif
}

}  // namespace zuv::feed
