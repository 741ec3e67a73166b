/*
 * Keeps bytes in a ring buffer between one that fills it and several readers who take turns.
 * Beside the ring, a queue of segments records how many bytes came with each read time, so old
 * ones can be dropped from the front; the segment sizes add up to the held count. One mutex guards
 * all of this state. Threads blocked here are woken through a condition variable, others through
 * the wake callback. The wake and log callbacks are copied under the lock and called after it is
 * released, so they may call back into the reserve.
 */
#include "share/reserve.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zuv::share {

reserve::reserve(size_t capacity, std::chrono::milliseconds max_age) : buffer_(capacity), max_age_(max_age) {}

void reserve::set_drop_log(drop_log log) {
  const std::lock_guard<std::mutex> lock(mutex_);
  drop_log_ = std::move(log);
}

void reserve::set_wake(std::function<void()> wake) {
  const std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(wake);
}

// The caller holds the lock. Segments are in the order they were put, so the loop stops at the
// first one young enough; a segment exactly max_age_ old stays.
uint64_t reserve::expire(clock::time_point now) {
  uint64_t dropped = 0;
  while (!segments_.empty() && now - segments_.front().read_at > max_age_) {
    const size_t size = segments_.front().size;
    segments_.pop_front();
    head_ = (head_ + size) % buffer_.size();
    held_ -= size;
    dropped += size;
  }
  dropped_[static_cast<size_t>(drop_reason::age)] += dropped;
  return dropped;
}

// Takes the lock itself, so it must be called after the caller has released it.
void reserve::report(uint64_t expired, uint64_t tainted) {
  drop_log log;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    log = drop_log_;
  }
  if (!log) return;
  if (expired > 0) log(drop_reason::age, expired);
  if (tainted > 0) log(drop_reason::taint, tainted);
}

size_t reserve::room(clock::time_point now) {
  uint64_t expired = 0;
  size_t room = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    expired = expire(now);
    room = buffer_.size() - held_;
  }
  report(expired, 0);
  return room;
}

size_t reserve::held(clock::time_point now) {
  uint64_t expired = 0;
  size_t held = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    expired = expire(now);
    held = held_;
  }
  report(expired, 0);
  return held;
}

void reserve::put(const uint8_t* data, size_t size, clock::time_point read_at) {
  std::function<void()> wake;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Bytes beyond the free room are cut off and not counted as dropped. Old bytes are not expired
    // here, so a caller learns the room from room() or wait_for_room() first.
    size = std::min(size, buffer_.size() - held_);
    // Leaving on size 0 also keeps a reserve of capacity 0 away from the modulo below.
    if (size == 0 || closed_) return;
    size_t tail = (head_ + held_) % buffer_.size();
    for (size_t done = 0; done < size;) {
      // Copies up to the ring's end, then goes on at its start. With capacity 10, head 7 and 2
      // bytes held, 4 new bytes go 1 to index 9 and 3 to indexes 0 to 2.
      const size_t part = std::min(size - done, buffer_.size() - tail);
      std::memcpy(buffer_.data() + tail, data + done, part);
      done += part;
      tail = (tail + part) % buffer_.size();
    }
    held_ += size;
    segments_.push_back({size, read_at});
    wake = wake_;
  }
  changed_.notify_all();
  if (wake) wake();
}

uint64_t reserve::taint() {
  uint64_t tainted = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    tainted = held_;
    // Everything held goes at once, whatever its age, and is counted under its own reason.
    head_ = held_ = 0;
    segments_.clear();
    dropped_[static_cast<size_t>(drop_reason::taint)] += tainted;
  }
  changed_.notify_all();
  report(0, tainted);
  return tainted;
}

bool reserve::wait_for_room(size_t wanted, std::chrono::milliseconds limit) {
  uint64_t expired = 0;
  bool enough = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto until = clock::now() + limit;
    for (;;) {
      expired += expire(clock::now());
      enough = buffer_.size() - held_ >= wanted;
      if (enough || closed_) break;
      // Bytes age while they wait: wake when the oldest segment is due to go, if that is sooner.
      auto wake_at = until;
      // The extra millisecond is needed because expire() drops only what is older than max_age_;
      // waking at the exact age would find nothing to drop.
      if (!segments_.empty()) wake_at = std::min(wake_at, segments_.front().read_at + max_age_ + std::chrono::milliseconds(1));
      if (clock::now() >= until) break;
      changed_.wait_until(lock, wake_at);
    }
  }
  report(expired, 0);
  return enough;
}

void reserve::set_entropy_per_byte(double bits) {
  std::function<void()> wake;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only the first call wakes anyone; later ones just replace the value.
    wake = entropy_known_ ? nullptr : wake_;
    entropy_per_byte_ = bits;
    entropy_known_ = true;
  }
  // Readers that asked before it was known hear it now.
  if (wake) wake();
}

bool reserve::entropy_known() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entropy_known_;
}

double reserve::entropy_per_byte() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entropy_per_byte_;
}

void reserve::close() {
  std::function<void()> wake;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    wake = wake_;
  }
  changed_.notify_all();
  if (wake) wake();
}

bool reserve::closed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

reserve::reader reserve::join(bool urgent) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The reader's number is its slot, and free slots are used again, so a number must not be used
  // after leave().
  size_t slot = 0;
  while (slot < readers_.size() && readers_[slot].present) ++slot;
  if (slot == readers_.size()) readers_.emplace_back();
  // A newcomer has had no turn yet: it goes before those that have.
  readers_[slot] = reader_state{true, urgent, false, 0};
  return static_cast<reader>(slot);
}

void reserve::leave(reader who) {
  std::function<void()> wake;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (who >= readers_.size()) return;
    // A reader that was waiting may have held others up, so its going is announced to them.
    if (readers_[who].waiting) wake = wake_;
    readers_[who] = reader_state{};
  }
  changed_.notify_all();
  if (wake) wake();
}

void reserve::withdraw(reader who) {
  std::function<void()> wake;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (who >= readers_.size() || !readers_[who].waiting) return;
    // The reader stays joined but gives up its place in the queue until its next attempt.
    readers_[who].waiting = false;
    wake = wake_;
  }
  changed_.notify_all();
  if (wake) wake();
}

bool reserve::may_take(reader who) const {
  // An urgent reader never waits for others. Any other gives way to a waiting urgent reader, or to
  // one whose last turn is longer ago: with last turns 3 and 5 both waiting, 3 goes first. Readers
  // that are not waiting hold no one up. The index must be valid.
  const reader_state& me = readers_[who];
  if (me.urgent) return true;
  for (size_t other = 0; other < readers_.size(); ++other) {
    const reader_state& them = readers_[other];
    if (other == who || !them.present || !them.waiting) continue;
    if (them.urgent || them.last_turn < me.last_turn) return false;
  }
  return true;
}

size_t reserve::take_locked(reader who, size_t max, clock::time_point now, uint64_t& expired,
                            const piece_sink& sink) {
  expired += expire(now);
  if (who >= readers_.size() || !readers_[who].present) return 0;
  if (closed_ || held_ == 0 || max == 0 || !may_take(who)) {
    // An attempt that gets nothing marks the reader as waiting, which is what reserves its turn
    // against the others. Once closed, bytes still held are no longer given out.
    if (!closed_ && max > 0) readers_[who].waiting = true;
    return 0;
  }
  const size_t size = std::min({max, turn_bytes, held_});
  // One piece, or two where the ring wraps.
  const size_t first = std::min(size, buffer_.size() - head_);
  // The sink runs under the lock, so it must not call back into the reserve. With capacity 10,
  // head 8 and 5 bytes to give, it gets 2 from the end and 3 from the start. A count above what
  // was offered is cut back.
  const size_t taken = std::min(size, sink(buffer_.data() + head_, first, buffer_.data(), size - first));
  // A sink that took nothing (a socket with no room) had no turn, and does not wait for bytes: it
  // holds no one up until it can take again.
  if (taken == 0) {
    // Those it held up go on at once.
    if (readers_[who].waiting) turn_passed_ = true;
    readers_[who].waiting = false;
    return 0;
  }
  head_ = (head_ + taken) % buffer_.size();
  held_ -= taken;
  taken_ += taken;
  // The segments lose what was taken from the oldest.
  for (size_t left = taken; left > 0;) {
    // With segments of 4 and 6 bytes, taking 5 removes the first and leaves 5 in the second. The
    // sizes sum to the held count, so the queue cannot run out here.
    segment& oldest = segments_.front();
    const size_t part = std::min(left, oldest.size);
    oldest.size -= part;
    left -= part;
    if (oldest.size == 0) segments_.pop_front();
  }
  // An empty ring starts again at index 0, so the next bytes lie in one piece.
  if (held_ == 0) head_ = 0;
  reader_state& me = readers_[who];
  me.waiting = false;
  me.last_turn = ++turns_;
  return taken;
}

namespace {

// A sink that copies the pieces to `out`.
reserve::piece_sink copy_to(uint8_t* out) {
  return [out](const uint8_t* first, size_t first_size, const uint8_t* second, size_t second_size) {
    std::memcpy(out, first, first_size);
    if (second_size > 0) std::memcpy(out + first_size, second, second_size);
    return first_size + second_size;
  };
}

}  // namespace

size_t reserve::try_take(reader who, uint8_t* out, size_t max, clock::time_point now) {
  return try_take_into(who, max, copy_to(out), now);
}

size_t reserve::try_take_into(reader who, size_t max, const piece_sink& sink, clock::time_point now) {
  uint64_t expired = 0;
  size_t size = 0;
  bool others_wait = false, passed = false;
  std::function<void()> wake;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    size = take_locked(who, max, now, expired, sink);
    for (const reader_state& r : readers_) others_wait = others_wait || r.waiting;
    // Reads and clears the flag in one step, so a turn given up is announced once.
    passed = std::exchange(turn_passed_, false);
    wake = wake_;
  }
  // Room made is the reading loop's cue; a turn taken, or given up, may be another reader's.
  if (size > 0 || passed) changed_.notify_all();
  if ((size > 0 || passed) && others_wait && wake) wake();
  report(expired, 0);
  return size;
}

size_t reserve::take(reader who, uint8_t* out, size_t max, std::chrono::milliseconds limit) {
  uint64_t expired = 0;
  size_t size = 0;
  bool others_wait = false;
  std::function<void()> wake;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto until = clock::now() + limit;
    for (;;) {
      size = take_locked(who, max, clock::now(), expired, copy_to(out));
      // Tested after an attempt, so a limit of 0 still tries once.
      if (size > 0 || closed_ || clock::now() >= until) break;
      changed_.wait_until(lock, until);
    }
    // A reader that timed out stops queueing; otherwise it would keep holding up the others after
    // it has gone.
    if (size == 0 && who < readers_.size()) readers_[who].waiting = false;
    for (const reader_state& r : readers_) others_wait = others_wait || r.waiting;
    wake = wake_;
  }
  if (size > 0 || others_wait) changed_.notify_all();
  if (others_wait && wake) wake();
  report(expired, 0);
  return size;
}

uint64_t reserve::dropped(drop_reason reason) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return dropped_[static_cast<size_t>(reason)];
}

uint64_t reserve::taken() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return taken_;
}

}  // namespace zuv::share
