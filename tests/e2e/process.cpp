#include "tests/e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <stdexcept>

extern char** environ;

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Starts `program` with standard output (and standard error, when `err_pipe` is given) on pipes.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, int out_pipe[2],
            int* err_pipe) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec: only the duplicates on 1 and 2 reach the program, so a program
  // that leaves a process behind (a daemon) does not hold them open.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  if (err_pipe != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  }
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  if (err_pipe != nullptr) close(err_pipe[1]);
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

int exit_status(pid_t pid) {
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

process_result run_process(const std::string& program, const std::vector<std::string>& arguments, int limit_ms) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const double started = now_seconds();
  const pid_t pid = spawn(program, arguments, out_pipe, err_pipe);

  process_result result{};
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.errors};
  int open_pipes = 2;
  char buffer[65536];
  bool killed = false;
  while (open_pipes > 0) {
    int wait_ms = -1;
    if (limit_ms >= 0 && !killed) {
      wait_ms = std::max(0, static_cast<int>((started + limit_ms / 1000.0 - now_seconds()) * 1000) + 1);
    }
    const int ready = poll(fds, 2, wait_ms);
    if (ready == 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  result.status = exit_status(pid);
  result.seconds = now_seconds() - started;
  return result;
}

background_process::background_process(const std::string& program, const std::vector<std::string>& arguments) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  started_ = now_seconds();
  pid_ = spawn(program, arguments, out_pipe, nullptr);
  out_fd_ = out_pipe[0];
}

background_process::~background_process() {
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    exit_status(pid_);
  }
  close(out_fd_);
}

std::string background_process::read_line(int timeout_ms) {
  const double deadline = now_seconds() + timeout_ms / 1000.0;
  for (;;) {
    const size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const double left = deadline - now_seconds();
    pollfd p{out_fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) return "";
    char buffer[4096];
    const ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) return "";
    buffered_.append(buffer, static_cast<size_t>(n));
  }
}

void background_process::signal(int number) { ::kill(pid_, number); }

bool background_process::running() const { return !waited_ && process_running(pid_); }

bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t name_end = text.rfind(')');
  // The state follows the command name: Z for a process that has ended and is not yet waited for.
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z';
}

long long bytes_read_by(int pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("rchar:")) return std::stoll(line.substr(6));
  }
  return -1;
}

process_result background_process::wait() {
  process_result result{};
  result.output = buffered_;
  char buffer[65536];
  for (ssize_t n; (n = read(out_fd_, buffer, sizeof buffer)) > 0;) result.output.append(buffer, static_cast<size_t>(n));
  result.status = exit_status(pid_);
  result.seconds = now_seconds() - started_;
  waited_ = true;
  return result;
}
