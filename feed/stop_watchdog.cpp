#include "feed/stop_watchdog.h"

#include <cstdlib>

#include "feed/platform.h"

namespace zuv::feed {

stop_watchdog::stop_watchdog(std::chrono::milliseconds grace, std::function<void()> last_words)
    : grace_(grace), last_words_(std::move(last_words)), thread_([this] { watch(); }) {}

stop_watchdog::~stop_watchdog() {
  stand_down();
  release_stop_wait();
  thread_.join();
}

void stop_watchdog::stand_down() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stood_down_ = true;
  }
  ended_.notify_all();
}

void stop_watchdog::watch() {
  keep_signals_from_this_thread();
  wait_for_stop_request();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!stop_requested() || ended_.wait_for(lock, grace_, [this] { return stood_down_; })) return;
  // The feeding loop is held up in a device call (or a write that a signal did not reach). What
  // it has supplied was checked, and nothing else is supplied from now on: the process ends here,
  // without the call. The lock stays held, so that stand_down() waits for the end.
  last_words_();
  std::_Exit(0);
}

}  // namespace zuv::feed
