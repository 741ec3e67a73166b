// The error line of a failed action.
#pragma once

#include <cstdint>
#include <cstdio>

/// Prints `format` with the library result (or size) and returns false, the failed action's value.
inline bool action_failed(const char* format, int32_t value) {
  std::printf(format, static_cast<int>(value));
  return false;
}

/// Prints `format` with a path and returns false.
inline bool action_failed_on_file(const char* format, const char* path) {
  std::printf(format, path);
  return false;
}
