#include "daemon/stream_pump.h"

#include <algorithm>

namespace zuv {

namespace {
constexpr size_t write_size = 1 << 18;
}  // namespace

stream_pump::stream_pump(device_server& server, std::chrono::milliseconds idle_limit, bool idle_needs_state)
    : server_(server),
      idle_limit_(idle_limit),
      idle_needs_state_(idle_needs_state),
      last_activity_(clock::now()),
      rate_(server.settings().link_rate) {}

std::optional<connection_end> stream_pump::step() {
  if (server_.link_dropped()) return connection_end::dropped;
  if (in_start_ < in_end_ && !server_.busy()) {
    in_start_ += server_.receive(in_ + in_start_, in_end_ - in_start_);
    last_activity_ = clock::now();  // the device's own time does not count against the host
  }
  if (in_start_ == in_end_) in_start_ = in_end_ = 0;
  if (idle_needs_state_ && in_end_ == 0 && !server_.holds_host_state()) last_activity_ = clock::now();
  if (idle_limit_.count() > 0 && clock::now() - last_activity_ >= idle_limit_) return connection_end::idle;
  return std::nullopt;
}

int stream_pump::wait_ms() const {
  if (in_end_ > 0 && !server_.busy()) return 0;  // more requests for the server at once
  int wait = poll_interval_ms;
  if (idle_limit_.count() > 0) {
    // The interval, or less when the idle limit comes first.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(last_activity_ + idle_limit_ - clock::now());
    wait = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, poll_interval_ms));
  }
  if (rate_ > 0 && server_.has_output()) wait = until_free(write_free_, wait);
  if (rate_ > 0 && in_end_ == 0 && !server_.busy()) wait = until_free(read_free_, wait);
  return wait;
}

void stream_pump::occupy(clock::time_point& free_at, size_t size) const {
  if (rate_ == 0) return;
  // A line that lagged behind its pace by a little catches up; one that was idle starts afresh.
  const clock::time_point now = clock::now();
  if (free_at < now - std::chrono::milliseconds(20)) free_at = now;
  free_at +=
      std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(size * 1000000000ull / rate_));
}

int stream_pump::until_free(clock::time_point free_at, int limit) const {
  // A direction that is free already waits for its event, not for its pace.
  const clock::time_point now = clock::now();
  if (free_at <= now) return limit;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(free_at - now).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, limit));
}

void stream_pump::received(size_t size) {
  in_end_ = size;
  occupy(read_free_, size);
  last_activity_ = clock::now();
}

const uint8_t* stream_pump::pending(size_t& size) {
  const uint8_t* data = server_.pending_output(rate_ > 0 ? line_packet : write_size, size);
  if (rate_ > 0) size = std::min(size, line_packet);
  return data;
}

void stream_pump::sent(size_t size) {
  server_.sent(size);
  occupy(write_free_, size);
  last_activity_ = clock::now();
}

}  // namespace zuv
