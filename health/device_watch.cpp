/*
 * Joins the device's status, its failure counters and the host's own tests into one judgement per
 * read. On opening, configure() and opened() discard what belongs to another configuration or to a
 * device that restarted. test() then adds up the host's failures piece by piece, and
 * judge_tested() takes them over, records the read in the history and decides. evidence_missing()
 * and whole_windows() help the caller size a read so that it ends on a window's edge.
 */
#include "health/device_watch.h"

#include <cstring>
#include <string>

namespace zuv::health {

symbol_view host_symbols(const zuv_config& config, double bits_per_byte) {
  if (bits_per_byte <= 0) bits_per_byte = supported_entropy(config);
  // A raw sample is a 16-bit word whose upper byte barely changes: only the whole word carries the
  // symbol's entropy.
  const unsigned bytes = config.postprocess == 2 ? 2 : 1;
  // Raw samples credited with 3 bits per byte become symbols of 2 bytes with 6 bits.
  return {bytes, bits_per_byte * bytes};
}

void device_watch::configure(const zuv_config& config, double bits_per_byte) {
  const symbol_view view = host_symbols(config, bits_per_byte);
  // Opening the same device setup again keeps its history. The view is compared as well, because
  // the credit can change while the configuration stays the same.
  if (configured_ && std::memcmp(&config, &config_, sizeof config) == 0 && view.bytes == tests_.view().bytes &&
      view.bits == tests_.view().bits) {
    return;
  }
  config_ = config;
  configured_ = true;
  tests_ = host_tests(view);
  forget();
}

void device_watch::forget() {
  tests_.restart();
  history_.clear();
  host_ = judged_ = {};
  generated_.reset();
}

uint64_t device_watch::evidence_missing(uint64_t size, clock::time_point now) {
  uint64_t extra = history_.evidence_missing(size, now);
  const uint64_t window = uint64_t{host_proportion_window} * tests_.view().bytes;
  const uint64_t end = tests_.bytes_into_window() + size + extra;
  // If a window were 1024 bytes and the read ended at 1500, 1500 % 1024 = 476, so 548 more bytes
  // would be needed. The outer remainder turns a whole window into 0 when the read already ends on
  // an edge.
  return extra + (window - end % window) % window;
}

uint64_t device_watch::whole_windows(uint64_t size) const {
  const uint64_t window = uint64_t{host_proportion_window} * tests_.view().bytes;
  const uint64_t end = tests_.bytes_into_window() + size;
  // If a window were 1024 bytes with 100 already in it, a size of 2000 would end at 2100, 52 past
  // an edge, and be cut to 1948. A size of 500 reaches no edge and stays as it is.
  return end % window < size ? size - end % window : size;
}

void device_watch::opened(const zuv_statistics& statistics) {
  const uint64_t generated = statistics.generated_bytes;  // a copy: the record is packed
  if (generated_ && generated < *generated_) forget();
  generated_ = generated;
}

void device_watch::test(const uint8_t* data, size_t size) {
  const host_failures found = tests_.run(data, size);
  host_.repetition += found.repetition;
  host_.proportion += found.proportion;
}

judgement device_watch::judge(const zuv_statistics& before, const zuv_statistics& after, const zuv_status& status,
                              const uint8_t* data, uint64_t size, clock::time_point now) {
  test(data, static_cast<size_t>(size));
  return judge_tested(before, after, status, size, now);
}

judgement device_watch::judge_tested(const zuv_statistics& before, const zuv_statistics& after,
                                     const zuv_status& status, uint64_t size, clock::time_point now) {
  // The counts are moved out before any return, so the next read starts from zero whatever the
  // verdict.
  judged_ = host_;
  host_ = {};
  // A device that restarted since the last read (when opened() was not told) has no history yet;
  // the bytes of this read were tested all the same.
  const uint64_t generated_before = before.generated_bytes, generated_after = after.generated_bytes;
  // Only the history goes: forget() would also wipe judged_, which holds what the host's tests
  // just found in this read.
  if (generated_ && generated_before < *generated_) history_.clear();
  generated_ = generated_after;
  judgement result = judge_status(status);
  result.failures = failures_between(before, after);
  // The read enters the history before the verdict, so its failures count below and in later
  // judgements even if this one is unhealthy.
  history_.add(size, result.failures, now);
  // The start-up test runs again after a reset or power-up in the middle of the read.
  if (result.verdict == state::starting) {
    result.verdict = state::unhealthy;
    result.reason = "restarted during the window";
  }
  if (result.verdict != state::healthy) return result;
  const failure_counts recent = history_.failures();
  const uint64_t tolerated = tolerated_failures(config_, history_.bytes());
  // A single failure of the host's tests is enough, whereas the device's own counters get an
  // allowance further down.
  if (judged_.total() > 0) {
    result.verdict = state::unhealthy;
    result.reason = "the host's tests failed on the bytes received (repetition count " +
                    std::to_string(judged_.repetition) + ", adaptive proportion " +
                    std::to_string(judged_.proportion) + "): a stuck, broken or fake source";
  } else if (config_.generate_on_error && result.failures.total() > 0) {
    // No allowance applies here, since the failing blocks are among the bytes delivered.
    result.verdict = state::unhealthy;
    result.reason = std::to_string(result.failures.total()) +
                    " health test failure(s) delivered (generate_on_error is on)";
  } else if (recent.total() > tolerated) {
    result.verdict = state::unhealthy;
    result.reason = std::to_string(recent.total()) + " health test failures over the device's last " +
                    std::to_string(history_.bytes()) + " bytes, more than a healthy source shows (" +
                    std::to_string(tolerated) + ")";
  }
  return result;
}

}  // namespace zuv::health
