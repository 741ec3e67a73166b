// The host's verdict on what it reads from one device, read after read: the device's status, the
// host's own tests on the bytes received, and the device's failure counters over its recent output
// (the history). zuv-feed and the OpenSSL provider judge every read by it.
#pragma once

#include <cstdint>
#include <optional>

#include "device/zuv.h"
#include "health/device_history.h"
#include "health/health_rules.h"
#include "health/host_tests.h"

namespace zuv::health {

/// The symbols the host's tests see in the output of `config` when each byte is credited with
/// `bits_per_byte`: 16-bit samples for raw samples (postprocess 2), bytes otherwise.
symbol_view host_symbols(const zuv_config& config, double bits_per_byte);

/// The most evidence_missing() asks for.
constexpr uint64_t max_evidence = history_evidence + 2 * host_proportion_window;

class device_watch {
 public:
  using clock = device_history::clock;

  /// Takes the configuration read when the device was opened and the entropy the host credits a
  /// byte of it with (what the configuration supports when nothing is credited). Another
  /// configuration than the last one starts afresh.
  void configure(const zuv_config& config, double bits_per_byte);
  /// Takes the statistics read when the device was opened: a device that counts fewer bytes than
  /// it had was powered up or replaced since the last read, and what it showed before is not its
  /// recent history.
  void opened(const zuv_statistics& statistics);
  /// Bytes to read besides `size` for the judgement to have enough of the device's output: what
  /// the history lacks, and as many as end the host's window in progress, so that no window of
  /// theirs spans bytes already judged and handed on.
  uint64_t evidence_missing(uint64_t size, clock::time_point now);
  /// The largest read of at most `size` bytes that ends a window of the host's tests, so that
  /// nothing is read beside it only to end one; `size` itself where none does.
  uint64_t whole_windows(uint64_t size) const;
  /// Judges `size` bytes at `data`, read while the statistics went from `before` to `after`, with
  /// `status` read after them: unhealthy when the status says so, when the host's tests failed on
  /// them, when failing blocks were delivered (generate_on_error), or when the device's failures over
  /// its recent output, these bytes included, exceed what a healthy source shows.
  judgement judge(const zuv_statistics& before, const zuv_statistics& after, const zuv_status& status,
                  const uint8_t* data, uint64_t size, clock::time_point now);
  /// The same in two steps, for a read that arrives in pieces: each piece is tested as it comes
  /// (while it is still in the processor's caches), then the read is judged.
  void test(const uint8_t* data, size_t size);
  judgement judge_tested(const zuv_statistics& before, const zuv_statistics& after, const zuv_status& status,
                         uint64_t size, clock::time_point now);
  /// Forgets the history and the stream: another device, or a forked child.
  void forget();

  const device_history& history() const { return history_; }
  /// The host's failures found by the last judgement.
  const host_failures& last_host_failures() const { return judged_; }

 private:
  zuv_config config_{};
  bool configured_ = false;
  host_tests tests_;
  host_failures host_;    // found in the read being tested
  host_failures judged_;  // found in the read last judged
  device_history history_;
  std::optional<uint64_t> generated_;  // the device's count after the last read judged
};

}  // namespace zuv::health
