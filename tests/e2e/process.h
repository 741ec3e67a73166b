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

/// Runs `program` with `arguments` and waits for it.
process_result run_process(const std::string& program, const std::vector<std::string>& arguments);
