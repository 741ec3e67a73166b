#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "feed/platform.h"
#ifdef __linux__
#include <linux/random.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

namespace zuv::feed {

namespace {

std::atomic<bool> stop_flag{false}, reopen_flag{false}, report_flag{false};
// Written by the handlers, so that a wait in poll() ends when a signal arrives.
int wake_pipe[2] = {-1, -1};
// Written on a stop (and by release_stop_wait()), for the stop watchdog's thread alone.
int stop_pipe[2] = {-1, -1};

constexpr int handled_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

void poke(int fd) {
  const char byte = 0;
  if (fd >= 0) (void)!write(fd, &byte, 1);
}

void on_signal(int number) {
  const int saved = errno;
  if (number == SIGTERM || number == SIGINT) {
    stop_flag = true;
    poke(stop_pipe[1]);
  }
  if (number == SIGHUP) reopen_flag = true;
  if (number == SIGUSR1) report_flag = true;
  poke(wake_pipe[1]);
  errno = saved;
}

bool make_pipe(int fds[2]) {
  if (fds[0] >= 0) return true;
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  }
  return true;
}

void drain_wake_pipe() {
  char bytes[64];
  while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

// Polls `fd` for `events` (none: only the signals) for up to `limit` (none when negative); true
// when `fd` is ready, or has failed or hung up, which the next call on it tells.
bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
  pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {fd, events, 0}};
  const int count = fd >= 0 ? 2 : 1;
  const auto longest = std::chrono::milliseconds(std::numeric_limits<int>::max());
  const int timeout = limit.count() < 0 ? -1 : static_cast<int>(std::min(limit, longest).count());
  const int ready = poll(fds, static_cast<nfds_t>(count), timeout);
  if (ready > 0 && (fds[0].revents & POLLIN)) drain_wake_pipe();
  return ready > 0 && count == 2 && (fds[1].revents & (events | POLLERR | POLLHUP)) != 0;
}

class descriptor_output final : public output_channel {
 public:
  descriptor_output(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~descriptor_output() override {
    if (owned_) close(fd_);
  }
  descriptor_output(const descriptor_output&) = delete;
  descriptor_output& operator=(const descriptor_output&) = delete;

  // Each write waits until the reader has room, or a stop: a reader that stops reading holds
  // the run up no longer than that. A descriptor opened here does not block (a stop is seen in
  // poll()); standard output may be shared and is left blocking, and a signal interrupts a write
  // there (the handlers do not restart calls).
  write_result write_all(const uint8_t* data, size_t size) override {
    while (size > 0) {
      if (stop_flag) return write_result::stopped;
      if (!wait_for(fd_, POLLOUT, std::chrono::milliseconds(-1))) continue;  // a signal
      if (stop_flag) return write_result::stopped;
      const ssize_t n = write(fd_, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
      } else if (n < 0 && errno == EPIPE) {
        return write_result::reader_gone;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // No room after all, or a signal: wait again.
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

// Why `file` may not be written, or empty. As the kernel's protected_regular and protected_fifos
// settings have it, but in any folder that others may write to, sticky or not: a file or FIFO
// there that belongs to another user may have been put there for this program to write into (a
// FIFO read by someone else, a file another program reads). And a symbolic link is never followed.
std::string output_refusal(const struct stat& file, const struct stat& folder, const std::string& folder_name) {
  if (S_ISLNK(file.st_mode)) return "it is a symbolic link, which is not followed: give the path it points to";
  const bool others_write = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if ((S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode)) && others_write && file.st_uid != geteuid()) {
    return std::string("it belongs to another user (uid ") + std::to_string(file.st_uid) + ") and " + folder_name +
           " may be written by others: remove it, or write to a folder that only its owner may write to";
  }
  return "";
}

}  // namespace

void install_signal_handlers() {
  make_pipe(wake_pipe);
  make_pipe(stop_pipe);
  // No SA_RESTART: a signal ends a blocking call (the wait for a FIFO's reader, a write).
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (const int number : handled_signals) sigaction(number, &action, nullptr);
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

void wait_for_stop_request() {
  pollfd p{stop_pipe[0], POLLIN, 0};
  while (!stop_flag && poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

void release_stop_wait() { poke(stop_pipe[1]); }

void keep_signals_from_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : handled_signals) sigaddset(&set, number);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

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
  // The folder is opened first and the file in it, so that the folder checked is the file's. Only
  // the last component is the file's own: symbolic links before it are followed.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat folder_status {};
  if (dir < 0 || fstat(dir, &folder_status) != 0) {
    error = std::strerror(errno);
    if (dir >= 0) close(dir);
    return nullptr;
  }
  // What is there already is refused before it is opened: a FIFO would wait for its reader first.
  struct stat found {};
  if (!name.empty() && fstatat(dir, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
    error = output_refusal(found, folder_status, folder);
    if (!error.empty()) {
      close(dir);
      return nullptr;
    }
  }
  // A FIFO opens once a reader has it: the wait ends on a signal too. O_NOFOLLOW: a symbolic link
  // put there since is refused all the same (ELOOP).
  int fd;
  do {
    fd = openat(dir, name.empty() ? "." : name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                0600);
  } while (fd < 0 && errno == EINTR && !stop_flag);
  const int open_error = errno;
  close(dir);
  if (fd < 0) {
    error = open_error == ELOOP ? "it is a symbolic link, which is not followed: give the path it points to"
                                : std::strerror(open_error);
    return nullptr;
  }
  // The same rule on what was opened, in case it was replaced after the first look.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = std::strerror(errno);
  } else {
    error = output_refusal(st, folder_status, folder);
  }
  if (error.empty() && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) error = std::strerror(errno);
  if (!error.empty()) {
    close(fd);
    return nullptr;
  }
  // This open file description is ours alone: it need not block, and a stop is seen while the
  // reader has no room.
  if (!S_ISREG(st.st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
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
