// Runs a program as a child process and collects its exit status and standard output.
#pragma once

#include <string>
#include <vector>

struct process_result {
  int status;          ///< exit status, or 128 + signal
  std::string output;  ///< standard output
  std::string errors;  ///< standard error
  double seconds;      ///< wall time
};

/// Runs `program` with `arguments` and waits for it; when `limit_ms` is not -1 and it has not
/// ended by then, kills it (status 128 + SIGKILL), so that a hang fails a test instead of holding it.
process_result run_process(const std::string& program, const std::vector<std::string>& arguments,
                           int limit_ms = -1);

/// A program running in the background, its standard output read as it comes.
class background_process {
 public:
  background_process(const std::string& program, const std::vector<std::string>& arguments);
  ~background_process();
  background_process(const background_process&) = delete;
  background_process& operator=(const background_process&) = delete;

  /// The next line of standard output (without its end), or "" after `timeout_ms` or at its end.
  std::string read_line(int timeout_ms);
  /// Sends a signal.
  void signal(int number);
  int pid() const { return pid_; }
  /// True until the program has ended (waited for or not).
  bool running() const;
  /// Waits for the end; the exit status and the output not yet read.
  process_result wait();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  bool waited_ = false;
  double started_ = 0;
};

/// True while the process `pid` exists and has not ended (Linux).
bool process_running(int pid);

/// Bytes the process `pid` has read through system calls so far (Linux), -1 if unknown.
long long bytes_read_by(int pid);
