// zuv-feed's log: one line per event on standard error, with the time in front unless systemd's
// journal takes the lines (it stamps them itself).
#pragma once

namespace zuv::feed {

// The build's printf is the C99 one, on MinGW too.
#ifdef __MINGW32__
#define ZUV_LOG_FORMAT gnu_printf
#else
#define ZUV_LOG_FORMAT printf
#endif

/// Writes one line, printf-style, ended by a newline.
void log_line(const char* format, ...) __attribute__((format(ZUV_LOG_FORMAT, 1, 2)));

}  // namespace zuv::feed
