// zuv-feed's command line: its option table and the settings it fills.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace zuv::feed {

/// Where the good bytes go.
enum class sink_kind { none, output, kernel };

struct feed_settings {
  int32_t interface = 0;  ///< 0 serial line, 1 TCP/UDP
  std::string device;
  int32_t timeout_ms = 500;
  int32_t max_read_size = 1760;
  sink_kind sink = sink_kind::none;
  std::string output;             ///< a path, or "-" for standard output
  std::optional<uint64_t> bytes;  ///< stop after supplying this many
  std::optional<double> credit;   ///< most entropy credited per byte, in bits
  uint32_t interval_s = 60;       ///< with the kernel sink: feed at least this often
  std::string metrics;            ///< [HOST:]PORT of the metrics endpoint; empty for none
  bool allow_remote = false;
  bool allow_emulated = false;  ///< with --kernel: credit the in-process emulated device (tests only)
  bool verbose = false;
};

/// What the command line asks for.
enum class command { run, help, version, usage_error };

/// Parses the words after the program's name into `settings`; on a usage error `error` says what
/// is wrong.
command parse_feed_arguments(int argc, char** argv, feed_settings& settings, std::string& error);

/// Prints the usage listing to `out`.
void print_feed_usage(FILE* out);

}  // namespace zuv::feed
