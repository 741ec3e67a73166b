// zuv-feed's command line: its option table and the settings it fills.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace zuv::feed {

struct feed_settings {
  int32_t interface = 0;  ///< 0 serial line, 1 TCP/UDP
  std::string device;
  int32_t timeout_ms = 500;
  int32_t max_read_size = 1760;
  bool to_output = false;         ///< --output: a file, FIFO, device or standard output
  bool to_kernel = false;         ///< --kernel: the kernel's entropy pool
  std::string output;             ///< a path, or "-" for standard output
  std::vector<std::string> serve;  ///< --serve PATH: the share's UNIX sockets
  std::vector<std::string> serve_tls;  ///< --serve tls:[HOST:]PORT: its TLS listeners
  std::string tls_cert, tls_key, tls_ca, tls_crl;  ///< with a TLS listener: the server's files
  std::string serve_owner;        ///< the socket's owner; empty: the process's user
  std::string serve_group;        ///< the socket's group; empty: root's
  uint32_t serve_mode = 0660;     ///< the socket's mode
  uint64_t reserve_bytes = 4u << 20;  ///< the reserve's size, with a share or several sinks
  uint32_t reserve_age_s = 60;        ///< the longest a byte waits in the reserve
  std::optional<uint64_t> bytes;  ///< stop after supplying this many
  std::optional<double> credit;   ///< most entropy credited per byte, in bits
  uint32_t interval_s = 60;       ///< with the kernel sink: feed at least this often
  std::string metrics;            ///< [HOST:]PORT of the metrics endpoint; empty for none
  bool allow_remote = false;
  bool allow_emulated = false;  ///< with --kernel: credit the in-process emulated device (tests only)
  bool verbose = false;

  /// Several sinks, or a share: the bytes wait in a reserve for their readers.
  bool shared() const { return serving() || (to_output && to_kernel); }
  /// The share serves, on a socket or over TLS.
  bool serving() const { return !serve.empty() || !serve_tls.empty(); }
};

/// The reserve's bounds.
constexpr uint64_t smallest_reserve = 64u << 10;
constexpr uint64_t largest_reserve = 256u << 20;
constexpr uint32_t longest_reserve_age_s = 3600;

/// What the command line asks for.
enum class command { run, help, version, usage_error };

/// Parses the words after the program's name into `settings`; on a usage error `error` says what
/// is wrong.
command parse_feed_arguments(int argc, char** argv, feed_settings& settings, std::string& error);

/// Prints the usage listing to `out`.
void print_feed_usage(FILE* out);

}  // namespace zuv::feed
