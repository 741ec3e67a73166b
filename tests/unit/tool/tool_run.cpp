#include "tests/unit/tool/tool_run.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tool/cli.h"

const std::string banner =
    "#### ZUV command-line tool ####\n"
    "#### zuv-cli, free software provided as is, without warranty ####\n";

namespace {

constexpr int stdout_fd = 1;

// The descriptor calls, by their names in Windows' C runtime there.
#ifdef _WIN32
int duplicate(int fd) { return _dup(fd); }
int duplicate_onto(int fd, int target) { return _dup2(fd, target); }
int close_fd(int fd) { return _close(fd); }
#else
int duplicate(int fd) { return dup(fd); }
int duplicate_onto(int fd, int target) { return dup2(fd, target); }
int close_fd(int fd) { return close(fd); }
#endif

// Creates a new file for the capture and opens it for writing: the descriptor, or -1. On Windows
// it is opened in text mode, as standard output is, so what the tool prints is translated as it
// would be on a console.
int open_capture_file(std::string& path) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "zuv-capture-%08x", static_cast<unsigned>(random()));
    path = (std::filesystem::temp_directory_path() / name).string();
#ifdef _WIN32
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT, _S_IREAD | _S_IWRITE);
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd >= 0) return fd;
  }
  return -1;
}

}  // namespace

stdout_capture::stdout_capture() {
  std::fflush(stdout);
  const int fd = open_capture_file(path_);
  if (fd < 0) throw std::runtime_error("no capture file could be made");
  saved_fd_ = duplicate(stdout_fd);
  duplicate_onto(fd, stdout_fd);
  close_fd(fd);
}

stdout_capture::~stdout_capture() {
  if (saved_fd_ >= 0) finish();
}

std::string stdout_capture::finish() {
  std::fflush(stdout);
  duplicate_onto(saved_fd_, stdout_fd);
  close_fd(saved_fd_);
  saved_fd_ = -1;
  std::ifstream in(path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  std::remove(path_.c_str());
  std::string output = text.str();
#ifdef _WIN32
  // Each line ends in "\r\n" on Windows; the tests compare lines.
  std::string lines;
  for (size_t i = 0; i < output.size(); ++i) {
    if (!(output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n')) lines += output[i];
  }
  output = lines;
#endif
  return output;
}

tool_run run_tool(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{"zuv-cli"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  stdout_capture capture;
  const int status = run_cli(static_cast<int>(words.size()), argv.data());
  return {status, capture.finish()};
}
