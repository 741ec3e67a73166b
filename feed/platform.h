// What zuv-feed needs of the operating system, one file per platform (platform_posix.cpp,
// platform_win32.cpp): signals, waits that a signal ends, the output channel and the kernel's
// entropy pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zuv::feed {

/// What the signals ask for; each is cleared by the one who acts on it.
struct signal_requests {
  bool stop = false;    ///< SIGTERM, SIGINT (Windows: Ctrl+C, the console closing)
  bool reopen = false;  ///< SIGHUP
  bool report = false;  ///< SIGUSR1
};

/// Installs the handlers; also keeps a reader that goes away from killing the process (SIGPIPE).
void install_signal_handlers();
/// Takes the requests that arrived since the last call.
signal_requests take_signal_requests();
/// True once a stop was asked for (stays true).
bool stop_requested();
/// Blocks until a stop is asked for or release_stop_wait() is called: the stop watchdog's wait.
void wait_for_stop_request();
/// Ends every wait_for_stop_request(), stop or not.
void release_stop_wait();
/// Keeps the signals from the calling thread, so that they reach the feeding loop's own thread
/// and end a write it is blocked in.
void keep_signals_from_this_thread();

/// Waits for `duration`, less when a signal arrives.
void pause_for(std::chrono::milliseconds duration);

/// How writing to the output went: `stopped` when a stop signal came before every byte was
/// written.
enum class write_result { written, reader_gone, stopped, failed };

/// Where the good bytes go: a file, a FIFO, a device or standard output, written as they are.
class output_channel {
 public:
  virtual ~output_channel() = default;
  /// Writes every byte, or says why not; a reader that stops reading holds it up only until a
  /// stop signal.
  virtual write_result write_all(const uint8_t* data, size_t size) = 0;
};

/// Opens `path` ("-" for standard output, put in binary mode) for writing, a regular file from its
/// start, a new file with mode 0600; null with `error` set when it cannot, or when it refuses (POSIX):
/// a symbolic link, or a file or FIFO of another user in a folder that others may write to.
std::unique_ptr<output_channel> open_output(const std::string& path, std::string& error);

/// The kernel's entropy pool (Linux); elsewhere every call fails with a message.
class entropy_pool {
 public:
  virtual ~entropy_pool() = default;
  /// Waits up to `limit` for the kernel to ask for entropy (its random device becoming writable)
  /// or for a signal; true when it asked.
  virtual bool wait_for_demand(std::chrono::milliseconds limit) = 0;
  /// Adds `size` bytes crediting `bits` bits of entropy; empty, or why it failed.
  virtual std::string add(const uint8_t* data, size_t size, uint32_t bits) = 0;
};

/// Opens the pool for adding; null with `error` set (the capability it needs, or that the system
/// has none) when it cannot.
std::unique_ptr<entropy_pool> open_entropy_pool(std::string& error);

}  // namespace zuv::feed
