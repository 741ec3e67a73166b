// What a device's health tests counted over its recent output, kept across reads, so that a small
// read (a seed of 48 bytes, a feed of the kernel's pool) is judged with enough of the device's
// output for its failure counters to speak: a source that fails its tests a few times as often as
// a healthy one does so only once in tens of kilobytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "health/health_rules.h"

namespace zuv::health {

/// How far back the history looks: the last history_span bytes read from the device, none older
/// than history_age; a judgement needs at least history_evidence bytes of it.
constexpr uint64_t history_span = 4u << 20;
constexpr std::chrono::minutes history_age{10};
constexpr uint64_t history_evidence = 64u << 10;

/// Bytes read and the device's failures counted over them, in pieces of at most history_span / 32
/// bytes, oldest first. A plain record without allocation: a forked child may clear it.
class device_history {
 public:
  using clock = std::chrono::steady_clock;

  /// Adds `bytes` read at `now` with the failures the device counted over them.
  void add(uint64_t bytes, const failure_counts& failures, clock::time_point now);
  /// Drops what is older than history_age or beyond history_span.
  void expire(clock::time_point now);
  /// Bytes and failures held.
  uint64_t bytes() const;
  failure_counts failures() const;
  /// Bytes to read besides `about_to_read` at `now` for a judgement to have history_evidence bytes
  /// to go on.
  uint64_t evidence_missing(uint64_t about_to_read, clock::time_point now);
  void clear() { count_ = 0; }

 private:
  struct piece {
    uint64_t bytes;
    failure_counts failures;
    clock::time_point newest;
  };
  static constexpr size_t capacity = 33;
  static constexpr uint64_t piece_bytes = history_span / 32;

  piece& at(size_t index) { return pieces_[(first_ + index) % capacity]; }
  const piece& at(size_t index) const { return pieces_[(first_ + index) % capacity]; }
  void drop_oldest();

  std::array<piece, capacity> pieces_{};
  size_t first_ = 0;
  size_t count_ = 0;
};

}  // namespace zuv::health
