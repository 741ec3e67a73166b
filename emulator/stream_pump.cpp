/*
 * Passes input to a device_server and offers its output, while the caller does the actual
 * transfers and reports them through received and sent. Both calls and step update last_activity_,
 * from which the idle limit is measured.
 */
#include "emulator/stream_pump.h"

#include <algorithm>

namespace zuv {

namespace {
constexpr size_t write_size = 1 << 18;
}  // namespace

stream_pump::stream_pump(device_server& server, std::chrono::milliseconds idle_limit, bool idle_needs_state)
    : server_(server),
      idle_limit_(idle_limit),
      idle_needs_state_(idle_needs_state),
      last_activity_(clock::now()) {}

std::optional<connection_end> stream_pump::step() {
  if (server_.link_dropped()) return connection_end::dropped;
  if (in_start_ < in_end_ && !server_.busy()) {
    // The server may take only part; in_start_ moves past that and the rest waits for the next
    // step.
    in_start_ += server_.receive(in_ + in_start_, in_end_ - in_start_);
    last_activity_ = clock::now();  // the device's own time does not count against the host
  }
  if (in_start_ == in_end_) in_start_ = in_end_ = 0;
  // Without unread input or host state the idle clock keeps restarting, so such a connection does
  // not time out.
  if (idle_needs_state_ && in_end_ == 0 && !server_.holds_host_state()) last_activity_ = clock::now();
  if (idle_limit_.count() > 0 && clock::now() - last_activity_ >= idle_limit_) return connection_end::idle;
  return std::nullopt;
}

int stream_pump::wait_ms() const {
  if (in_end_ > 0 && !server_.busy()) return 0;  // more requests for the server at once
  if (idle_limit_.count() == 0) return poll_interval_ms;
  // The interval, or less when the idle limit comes first.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(last_activity_ + idle_limit_ - clock::now());
  // The cast cuts fractions, so 7.9 ms left becomes 7 and the added 1 avoids waking before the
  // limit.
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, poll_interval_ms));
}

void stream_pump::received(size_t size) {
  // Replaces the end instead of adding to it, so the earlier input must be used up first.
  in_end_ = size;
  last_activity_ = clock::now();
}

const uint8_t* stream_pump::pending(size_t& size) { return server_.pending_output(write_size, size); }

void stream_pump::sent(size_t size) {
  server_.sent(size);
  last_activity_ = clock::now();
}

}  // namespace zuv
