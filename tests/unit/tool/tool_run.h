// Runs the tool in-process and captures what it prints, byte for byte.
#pragma once

#include <string>
#include <vector>

/// Captures standard output at the file-descriptor level between construction and finish().
class stdout_capture {
 public:
  stdout_capture();
  ~stdout_capture();
  stdout_capture(const stdout_capture&) = delete;
  stdout_capture& operator=(const stdout_capture&) = delete;
  /// Restores standard output and returns everything printed meanwhile.
  std::string finish();

 private:
  int saved_fd_ = -1;
  std::string path_;
};

/// Exit status and output of one run.
struct tool_run {
  int status;
  std::string output;
};

/// Runs run_cli with "zuv-cli" followed by `arguments`.
tool_run run_tool(const std::vector<std::string>& arguments);

/// The two banner lines every run prints first.
extern const std::string banner;
