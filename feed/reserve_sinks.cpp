/*
 * Runs up to two threads that draw bytes from one shared reserve, one for the kernel's pool and
 * one for the output. Each thread joins the reserve as a reader, loops until the reserve closes or
 * its sink ends, and then leaves. Takes wait in steps of at most 250 ms, so that a closed reserve
 * is noticed soon. A sink failure sets failed_, which the owner has to poll, because the threads
 * do not close the reserve themselves.
 */
#include "feed/reserve_sinks.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "feed/feeder.h"
#include "feed/log.h"

namespace zuv::feed {

namespace {

using std::chrono::milliseconds;

// How often a waiting sink looks whether the run ended.
constexpr milliseconds poll_step{250};

}  // namespace

reserve_sinks::reserve_sinks(const feed_settings& settings, feed_metrics& metrics, share::reserve& from,
                             output_channel* output, entropy_pool* pool)
    : settings_(settings), metrics_(metrics), reserve_(from), output_(output), pool_(pool) {
  // The threads start in the constructor's body, when the members they use, failed_ among them,
  // are already initialized.
  if (pool_ != nullptr) kernel_ = std::thread([this] { feed_kernel(); });
  if (output_ != nullptr) output_thread_ = std::thread([this] { write_output(); });
}

reserve_sinks::~reserve_sinks() {
  if (kernel_.joinable()) kernel_.join();
  if (output_thread_.joinable()) output_thread_.join();
}

bool reserve_sinks::take_all(share::reserve::reader who, uint8_t* out, size_t size) {
  // A take may bring fewer bytes than asked, or none when its wait runs out, so the rest is asked
  // for again. On false the buffer may be partly filled and must not be used.
  for (size_t got = 0; got < size;) {
    if (reserve_.closed()) return false;
    got += reserve_.take(who, out + got, size - got, poll_step);
  }
  return true;
}

void reserve_sinks::feed_kernel() {
  keep_signals_from_this_thread();
  // The pool's feeds are small: it goes before the other readers.
  const share::reserve::reader me = reserve_.join(true);
  std::vector<uint8_t> bytes(kernel_window_bytes);
  auto next_feed = std::chrono::steady_clock::now();
  while (!reserve_.closed()) {
    // Fed once at the start, then when the kernel asks and at least every interval.
    const auto now = std::chrono::steady_clock::now();
    if (now < next_feed) {
      // The wait is cut into steps: with 60 s left, the loop turns about 240 times and checks for
      // a closed reserve each time. Demand from the kernel skips the rest of the interval.
      const auto wait = std::min(std::chrono::duration_cast<milliseconds>(next_feed - now), poll_step);
      if (!pool_->wait_for_demand(wait)) continue;
      if (settings_.verbose) log_line("the kernel asks for entropy");
    }
    // As many bytes as carry the bits the pool takes in one feed (with no credit, as at 8 bits).
    const double credit = reserve_.entropy_per_byte();
    const double per_byte = credit > 0 ? credit : 8.0;
    // A credit of 4 bits asks for twice the bytes that 8 bits would, before the limits apply. The
    // upper limit is the buffer's size, so take_all() cannot write past it.
    const auto size = static_cast<size_t>(
        std::clamp(std::ceil(kernel_feed_bits / per_byte), 16.0, double{kernel_window_bytes}));
    if (!take_all(me, bytes.data(), size)) break;
    // This uses the real credit, not the 8 that stands in for 0, so uncredited bytes add no bits.
    // Rounding down avoids overstating: 33 bytes at 6.5 bits give 214, not 214.5.
    const double credited = std::floor(static_cast<double>(size) * credit);
    const std::string error = pool_->add(bytes.data(), size, static_cast<uint32_t>(credited));
    if (!error.empty()) {
      log_line("adding to the kernel's entropy pool failed: %s", error.c_str());
      failed_ = true;
      break;
    }
    metrics_.update([&](feed_counts& counts) {
      counts.bytes_to_kernel += size;
      counts.entropy_credited_bits += credited;
    });
    if (settings_.verbose) log_line("fed the kernel %zu bytes (%.0f bits credited)", size, credited);
    // The interval counts from the end of a feed, so time spent waiting for bytes does not bring
    // the next one closer.
    next_feed = std::chrono::steady_clock::now() + std::chrono::seconds(settings_.interval_s);
  }
  // Each way out of the loop passes here, so the join() above is matched by a leave().
  reserve_.leave(me);
}

void reserve_sinks::write_output() {
  keep_signals_from_this_thread();
  const share::reserve::reader me = reserve_.join();
  std::vector<uint8_t> bytes(share::turn_bytes);
  while (!reserve_.closed()) {
    const size_t got = reserve_.take(me, bytes.data(), bytes.size(), poll_step);
    if (got == 0) continue;
    const write_result written = output_->write_all(bytes.data(), got);
    if (written == write_result::reader_gone) {
      // The other sinks go on.
      log_line("the output's reader went away; the other sinks go on");
      break;
    }
    // A stopped write ends the thread without setting failed_, since it is no fault of the sink.
    if (written == write_result::stopped) break;
    if (written == write_result::failed) {
      log_line("writing %s failed", settings_.output.c_str());
      failed_ = true;
      break;
    }
    metrics_.update([&](feed_counts& counts) { counts.bytes_to_output += got; });
  }
  reserve_.leave(me);
}

}  // namespace zuv::feed
