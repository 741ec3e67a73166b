/*
 * Queues output bytes, and gathers noise in one buffer while pieces of it are hashed from another.
 * Blocks are reserved at the end of the gathered noise; begin() swaps the buffers and hands the
 * full one to the helper. finish() must come before the next begin(), or the swap would open the
 * helper's input to new writes.
 */
#include "noise/conditioning.h"

#include <cstring>


namespace zuv {

uint8_t* byte_queue::extend(size_t size) {
  // Waiting until half the buffer has been read means an erase never moves more bytes than it
  // drops: with 100 held and 60 read, 40 move.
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

uint8_t* conditioner::reserve(size_t size) {
  // The buffer only grows; bytes past gathered_bytes_ are spare room, not noise.
  if (gathered_.size() < gathered_bytes_ + size) gathered_.resize(2 * (gathered_bytes_ + size));
  // Taken after the resize, which may move the storage; a later reserve() can invalidate it
  // likewise.
  uint8_t* room = gathered_.data() + gathered_bytes_;
  gathered_bytes_ += size;
  return room;
}

void conditioner::begin(size_t count, uint8_t* out) {
  // The pieces move to the hashing buffer; what follows them stays gathered.
  const size_t bytes = count * piece_size_;
  hashing_.swap(gathered_);
  if (gathered_.size() < hashing_.size()) gathered_.resize(hashing_.size());
  gathered_bytes_ -= bytes;
  // With 64-byte pieces, 150 bytes gathered and a count of 2, the last 22 bytes move to the front.
  if (gathered_bytes_ > 0) std::memcpy(gathered_.data(), hashing_.data() + bytes, gathered_bytes_);
  busy_ = true;
  helper_->begin_hashing(hashing_.data(), piece_size_, count, out);
}

bool conditioner::finish() {
  if (!busy_) return true;
  busy_ = false;
  return helper_->finish_hashing();
}

void append_codes(const uint16_t* codes, size_t samples, byte_queue& out) {
  uint8_t* words = out.extend(2 * samples);
  for (size_t i = 0; i < samples; ++i) {
    words[2 * i] = static_cast<uint8_t>(codes[i]);
    words[2 * i + 1] = static_cast<uint8_t>(codes[i] >> 8);
  }
}

}  // namespace zuv
