/*
 * Hashes noise in batches and queues output bytes. conditioner gathers noise in one buffer and
 * swaps it for a second when a batch begins, so gathering can go on during hashing. With a
 * hash_sharer, a helper thread and the caller draw chunk numbers from one atomic counter until the
 * batch runs out. Each begin() must be followed by finish() before the next, because buffers,
 * counter and result belong to one batch.
 */
#include "emulator/conditioning.h"

#include <cstring>
#include <system_error>

#include "emulator/sha256_messages.h"

namespace zuv {

namespace {
// Messages per chunk that one thread takes at a time, and the least batch worth a second thread.
constexpr size_t chunk_messages = 256;
constexpr size_t shared_batch = 4 * chunk_messages;
}  // namespace

uint8_t* byte_queue::extend(size_t size) {
  // Taken bytes are erased only once they fill at least half the buffer, so the bytes moved never
  // outnumber those dropped: with 1000 stored and 600 taken, 400 move.
  if (first_ > 0 && first_ >= bytes_.size() / 2) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
  const size_t old = bytes_.size();
  bytes_.resize(old + size);
  return bytes_.data() + old;
}

size_t byte_queue::take(uint8_t* out, size_t size) {
  const size_t moved = size < this->size() ? size : this->size();
  if (moved > 0) std::memcpy(out, bytes_.data() + first_, moved);
  first_ += moved;
  if (first_ == bytes_.size()) clear();
  return moved;
}

void byte_queue::clear() {
  bytes_.clear();
  first_ = 0;
}

hash_sharer::~hash_sharer() {
  if (!started_) return;
  {
    // Setting quit_ under the mutex keeps the helper from missing it between testing its condition
    // and falling asleep.
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool hash_sharer::take_chunks() {
  bool ok = true;
  // fetch_add gives each chunk to one thread. Relaxed order is enough, since the helper sees the
  // batch's fields through mutex_.
  for (size_t chunk; (chunk = next_.fetch_add(1, std::memory_order_relaxed)) < chunks_;) {
    const size_t first = chunk * chunk_messages;
    // The last chunk may be short: 1100 messages make five chunks, the last of 76.
    const size_t count = count_ - first < chunk_messages ? count_ - first : chunk_messages;
    ok = sha256_messages(in_ + first * length_, length_, count, out_ + first * 32) && ok;
  }
  return ok;
}

void hash_sharer::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return served_ != batch_ || quit_; });
    if (quit_) return;
    lock.unlock();
    const bool ok = take_chunks();
    lock.lock();
    helper_ok_ = ok;
    served_ = batch_;
    changed_.notify_all();
  }
}

void hash_sharer::begin(const uint8_t* in, size_t length, size_t count, uint8_t* out) {
  std::unique_lock lock(mutex_);
  in_ = in;
  length_ = length;
  count_ = count;
  out_ = out;
  chunks_ = (count + chunk_messages - 1) / chunk_messages;
  next_.store(0, std::memory_order_relaxed);
  shared_ = false;
  // A small batch leaves shared_ false and batch_ unchanged, so the helper sleeps on and finish()
  // does not wait for it.
  if (count < shared_batch) return;
  if (!started_) {
    try {
      thread_ = std::thread(&hash_sharer::serve, this);
      started_ = true;
    } catch (const std::system_error&) {
      return;  // no second thread to be had: the caller hashes alone
    }
  }
  shared_ = true;
  ++batch_;
  lock.unlock();
  changed_.notify_all();
}

bool hash_sharer::finish() {
  const bool ok = take_chunks();
  if (!shared_) return ok;
  std::unique_lock lock(mutex_);
  // The helper may still be hashing its last chunk when none are left to take; returning now would
  // free the buffers under it.
  changed_.wait(lock, [this] { return served_ == batch_; });
  return ok && helper_ok_;
}

uint8_t* conditioner::reserve(size_t size) {
  // The buffer only grows; bytes past gathered_bytes_ are spare room, not noise.
  if (gathered_.size() < gathered_bytes_ + size) gathered_.resize(2 * (gathered_bytes_ + size));
  uint8_t* room = gathered_.data() + gathered_bytes_;
  gathered_bytes_ += size;
  return room;
}

void conditioner::begin(size_t count, uint8_t* out) {
  // The pieces move to the hashing buffer; what follows them stays gathered.
  const size_t bytes = count * piece_size_;
  hashing_.swap(gathered_);
  // The swapped-in buffer may be too small for the remainder. With 64-byte pieces, 200 bytes
  // gathered and a count of 3, 192 bytes are hashed and 8 are copied back.
  if (gathered_.size() < hashing_.size()) gathered_.resize(hashing_.size());
  gathered_bytes_ -= bytes;
  if (gathered_bytes_ > 0) std::memcpy(gathered_.data(), hashing_.data() + bytes, gathered_bytes_);
  busy_ = true;
  if (sharer_ != nullptr) {
    sharer_->begin(hashing_.data(), piece_size_, count, out);
  } else {
    hashing_ok_ = sha256_messages(hashing_.data(), piece_size_, count, out);
  }
}

bool conditioner::finish() {
  if (!busy_) return true;
  busy_ = false;
  return sharer_ != nullptr ? sharer_->finish() : hashing_ok_;
}

void append_codes(const uint16_t* codes, size_t samples, byte_queue& out) {
  uint8_t* words = out.extend(2 * samples);
  for (size_t i = 0; i < samples; ++i) {
    words[2 * i] = static_cast<uint8_t>(codes[i]);
    words[2 * i + 1] = static_cast<uint8_t>(codes[i] >> 8);
  }
}

}  // namespace zuv
