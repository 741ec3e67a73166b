// The bound on how long a stop may take: a device call cannot be interrupted, and one may last
// as long as the communication timeout (or longer, on a device that trickles its answer), so a
// thread ends the process once a stop has waited too long for the feeding loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zuv::feed {

/// How long a stop waits for the feeding loop before the watchdog ends the process.
constexpr std::chrono::milliseconds stop_grace{800};

class stop_watchdog {
 public:
  /// Watches for a stop signal; once one has waited `grace` without stand_down(), runs
  /// `last_words` and ends the process with status 0.
  stop_watchdog(std::chrono::milliseconds grace, std::function<void()> last_words);
  /// Stands down and waits for the watching thread.
  ~stop_watchdog();
  stop_watchdog(const stop_watchdog&) = delete;
  stop_watchdog& operator=(const stop_watchdog&) = delete;

  /// The run ends by itself: the watchdog no longer ends the process (if it is already doing so,
  /// this waits for the end).
  void stand_down();

 private:
  void watch();

  std::chrono::milliseconds grace_;
  std::function<void()> last_words_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool stood_down_ = false;
  std::thread thread_;
};

}  // namespace zuv::feed
