// A zuv-emulator started in the background for a test, and the tool arguments that reach it.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/process.h"

enum class transport { serial, tcp, udp, lossy_udp };

class emulator_daemon {
 public:
  /// Starts `zuv-emulator --background` serving `kind`, with its pid file and (for the pty) its
  /// symlink in `scratch`; `settings` go to --set, `options` after the link's. TCP and UDP listen
  /// on loopback's `port`, 0 for one the system chooses.
  emulator_daemon(transport kind, const std::string& scratch, std::string settings = "",
                  const std::vector<std::string>& options = {}, int port = 0);
  /// Stops the daemon, unless it has ended already.
  ~emulator_daemon();
  emulator_daemon(const emulator_daemon&) = delete;
  emulator_daemon& operator=(const emulator_daemon&) = delete;

  /// True when the daemon started and announced what it serves.
  bool serving() const { return pid_ > 0; }
  /// Runs the tool against the daemon with `arguments` after the device options.
  process_result run(const std::vector<std::string>& arguments) const;
  std::vector<std::string> device_arguments() const { return device_; }
  /// The pty's path, or the "HOST:PORT" it serves.
  const std::string& address() const { return address_; }
  int pid() const { return pid_; }
  void signal(int number) const;
  /// Kills the daemon outright: it ends without removing its pid file, and the destructor then
  /// expects no clean end of it.
  void kill();
  /// Sends SIGTERM (once) and waits up to `limit_ms` for the daemon to end; false if it has not,
  /// or if it left its pid file behind.
  bool stop(int limit_ms = 30000);

 private:
  int pid_ = -1;
  bool stop_sent_ = false;
  bool killed_ = false;
  std::string pid_file_;
  std::string address_;
  std::vector<std::string> device_;
};

/// The most resident memory the process `pid` has used so far, in KiB; -1 if unknown.
long peak_resident_kib(int pid);
