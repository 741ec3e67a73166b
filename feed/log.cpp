#include "feed/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace zuv::feed {

namespace {

// systemd sets JOURNAL_STREAM for a service whose standard error goes to the journal.
bool journal_takes_lines() {
  static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  return journal;
}

}  // namespace

void log_line(const char* format, ...) {
  char line[1024];
  size_t length = 0;
  if (!journal_takes_lines()) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    length = std::strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S ", &local);
  }
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(line + length, sizeof line - length - 1, format, arguments);
  va_end(arguments);
  if (written > 0) length = std::min(sizeof line - 2, length + static_cast<size_t>(written));
  line[length++] = '\n';
  // Lines from the metrics thread and the feeding loop are not interleaved.
  static std::mutex writing;
  const std::lock_guard<std::mutex> lock(writing);
  std::fwrite(line, 1, length, stderr);
  std::fflush(stderr);
}

}  // namespace zuv::feed
