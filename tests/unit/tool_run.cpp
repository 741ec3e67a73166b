/*
 * Runs run_cli inside the test process and returns its exit status with everything written to
 * standard output, caught by pointing the descriptor at a temporary file and reading that file
 * back.
 */
#include "tests/unit/tool_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tool/cli.h"

const std::string banner =
    "#### ZUV command-line tool ####\n"
    "#### zuv-cli, free software provided as is, without warranty ####\n";

stdout_capture::stdout_capture() {
  // Writes out text buffered before the switch, which would otherwise land in the capture file.
  std::fflush(stdout);
  char name[] = "/tmp/zuv-capture-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = name;
  saved_fd_ = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

stdout_capture::~stdout_capture() {
  if (saved_fd_ >= 0) finish();
}

std::string stdout_capture::finish() {
  // Has to precede dup2, or text still buffered would go to the restored output and be missing
  // from the result.
  std::fflush(stdout);
  dup2(saved_fd_, STDOUT_FILENO);
  close(saved_fd_);
  // Tells the destructor that nothing is left to restore.
  saved_fd_ = -1;
  std::ifstream in(path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path_.c_str());
  return text.str();
}

tool_run run_tool(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{"zuv-cli"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into words, which must not change until run_cli returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  stdout_capture capture;
  const int status = run_cli(static_cast<int>(words.size()), argv.data());
  return {status, capture.finish()};
}
