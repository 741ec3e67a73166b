/*
 * Keeps recent byte counts and failure counts in a ring of pieces, so that old output can be
 * dropped without storing single reads. Index 0 is the oldest piece and count_ - 1 the newest.
 * Reads merge into the newest piece until it is full, and queries sum over the pieces held.
 */
#include "health/device_history.h"

namespace zuv::health {

namespace {

void add_to(failure_counts& total, const failure_counts& more) {
  total.repetition_count += more.repetition_count;
  total.adaptive_proportion += more.adaptive_proportion;
  total.bit_count += more.bit_count;
}

}  // namespace

void device_history::drop_oldest() {
  first_ = (first_ + 1) % capacity;
  --count_;
}

void device_history::add(uint64_t bytes, const failure_counts& failures, clock::time_point now) {
  // Expiring comes first because merging renews a piece's time: a stale piece would otherwise look
  // fresh again.
  expire(now);
  // A piece is full at 4 MiB / 32 = 128 KiB, so many reads of 48 bytes share one.
  if (count_ == 0 || at(count_ - 1).bytes >= piece_bytes) {
    if (count_ == capacity) drop_oldest();
    at(count_++) = piece{0, {}, now};
  }
  piece& last = at(count_ - 1);
  last.bytes += bytes;
  add_to(last.failures, failures);
  last.newest = now;
  expire(now);
}

void device_history::expire(clock::time_point now) {
  while (count_ > 0 && now - at(0).newest > history_age) drop_oldest();
  // The oldest piece goes once the others cover the span without it.
  while (count_ > 1 && bytes() - at(0).bytes >= history_span) drop_oldest();
}

uint64_t device_history::bytes() const {
  uint64_t total = 0;
  for (size_t i = 0; i < count_; ++i) total += at(i).bytes;
  return total;
}

failure_counts device_history::failures() const {
  failure_counts total;
  for (size_t i = 0; i < count_; ++i) add_to(total, at(i).failures);
  return total;
}

uint64_t device_history::evidence_missing(uint64_t about_to_read, clock::time_point now) {
  expire(now);
  const uint64_t have = bytes() + about_to_read;
  // The comparison keeps the unsigned subtraction from wrapping. With an empty history and 48
  // bytes to read, 65536 - 48 = 65488 are missing.
  return have >= history_evidence ? 0 : history_evidence - have;
}

}  // namespace zuv::health
