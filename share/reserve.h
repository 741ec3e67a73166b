// The share's reserve: healthy bytes, already judged, waiting for their readers. The reading loop
// puts each healthy window in; every reader (a served client, the kernel's pool, the output)
// takes its bytes out, each byte once. Bounded in size, and in age: a byte that waited longer than
// the reserve's age limit is dropped, not served; a later failure of the device's health drops
// everything held (taint).
//
// Readers take turns: while bytes are scarce, a reader may take again only after every other
// waiting reader has had a turn since its own last one, and a turn is at most turn_bytes. Readers
// marked urgent (the kernel's pool, whose feeds are small) go before the others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zuv::share {

/// The most one reader takes in one turn.
constexpr size_t turn_bytes = 64u << 10;

/// Why bytes left the reserve without being served.
enum class drop_reason { age, taint, count };

class reserve {
 public:
  using clock = std::chrono::steady_clock;
  using reader = uint32_t;
  /// Called with the bytes dropped and why, outside the reserve's lock.
  using drop_log = std::function<void(drop_reason, uint64_t bytes)>;

  reserve(size_t capacity, std::chrono::milliseconds max_age);
  reserve(const reserve&) = delete;
  reserve& operator=(const reserve&) = delete;

  size_t capacity() const { return buffer_.size(); }
  std::chrono::milliseconds max_age() const { return max_age_; }
  /// Who hears of drops; who is woken when bytes arrive or a turn passes (a poll loop's wake-up).
  void set_drop_log(drop_log log);
  void set_wake(std::function<void()> wake);

  // The reading loop's side.
  /// Room left, after dropping what is too old at `now`.
  size_t room(clock::time_point now = clock::now());
  /// Adds `size` bytes (at most room()) read at `read_at`.
  void put(const uint8_t* data, size_t size, clock::time_point read_at);
  /// Drops everything held: the device failed after it was read. Returns the bytes dropped.
  uint64_t taint();
  /// Waits up to `limit` for room of at least `wanted` bytes (or a close); true when there is.
  bool wait_for_room(size_t wanted, std::chrono::milliseconds limit);
  /// Entropy each byte carries, in bits, as the device's configuration supports it; unknown until
  /// the device was first opened.
  void set_entropy_per_byte(double bits);
  double entropy_per_byte() const;
  bool entropy_known() const;
  /// No more bytes will come: every blocked take returns.
  void close();
  bool closed() const;

  // The readers' side.
  reader join(bool urgent = false);
  void leave(reader who);
  /// Takes up to min(max, turn_bytes) bytes at `now` without waiting; 0 when none are held or it
  /// is another waiting reader's turn, and then `who` counts as waiting until it takes or withdraws.
  size_t try_take(reader who, uint8_t* out, size_t max, clock::time_point now = clock::now());
  /// What a sink is given: the ring's piece at `first` and,
  /// where it wraps, the one at `second`; the sink returns how many of them (from the start) it
  /// consumed, and only those leave the reserve.
  using piece_sink = std::function<size_t(const uint8_t* first, size_t first_size, const uint8_t* second,
                                          size_t second_size)>;
  /// As try_take, but hands the bytes to `sink` in place instead of copying them out: a socket
  /// sends them straight from the reserve. A sink that consumes nothing has had no turn and does
  /// not count as waiting. It runs under the reserve's lock: it must not block or call the reserve.
  size_t try_take_into(reader who, size_t max, const piece_sink& sink, clock::time_point now = clock::now());
  /// As try_take, but waits up to `limit` for bytes and a turn; 0 when none came or the reserve
  /// closed.
  size_t take(reader who, uint8_t* out, size_t max, std::chrono::milliseconds limit);
  /// `who` no longer waits (its request was answered, or its reader stopped asking).
  void withdraw(reader who);

  /// Bytes held now (after dropping what is too old).
  size_t held(clock::time_point now = clock::now());
  /// Bytes dropped so far, by reason, and bytes taken.
  uint64_t dropped(drop_reason reason) const;
  uint64_t taken() const;

 private:
  struct segment {
    size_t size;
    clock::time_point read_at;
  };
  struct reader_state {
    bool present = false;
    bool urgent = false;
    bool waiting = false;
    uint64_t last_turn = 0;
  };
  // Drops the segments older than max_age; the bytes dropped. Holds the lock.
  uint64_t expire(clock::time_point now);
  // Whether it is `who`'s turn. Holds the lock.
  bool may_take(reader who) const;
  size_t take_locked(reader who, size_t max, clock::time_point now, uint64_t& expired, const piece_sink& sink);
  void report(uint64_t expired, uint64_t tainted);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> buffer_;  // a ring: held_ bytes from head_
  size_t head_ = 0;
  size_t held_ = 0;
  std::deque<segment> segments_;  // what is held, oldest first
  std::chrono::milliseconds max_age_;
  std::vector<reader_state> readers_;
  uint64_t turns_ = 0;
  bool turn_passed_ = false;  // a waiting reader gave up its turn without taking
  double entropy_per_byte_ = 0;
  bool entropy_known_ = false;
  bool closed_ = false;
  uint64_t dropped_[static_cast<size_t>(drop_reason::count)] = {};
  uint64_t taken_ = 0;
  drop_log drop_log_;
  std::function<void()> wake_;
};

}  // namespace zuv::share
