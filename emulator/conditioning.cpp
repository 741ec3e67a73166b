#include "emulator/conditioning.h"

#include <cstring>
#include <system_error>

#include "emulator/sha256_messages.h"

namespace zuv {

namespace {
// Batches at least this large are hashed by two threads, one half each.
constexpr size_t split_pieces = 4096;
}  // namespace

uint8_t* byte_queue::extend(size_t size) {
  if (first_ > 0 && first_ >= bytes_.size() / 2) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
  const size_t old = bytes_.size();
  bytes_.resize(old + size);
  return bytes_.data() + old;
}

void byte_queue::append(const uint8_t* data, size_t size) {
  if (size > 0) std::memcpy(extend(size), data, size);
}

size_t byte_queue::take(uint8_t* out, size_t size) {
  const size_t moved = size < this->size() ? size : this->size();
  std::memcpy(out, bytes_.data() + first_, moved);
  first_ += moved;
  if (first_ == bytes_.size()) clear();
  return moved;
}

void byte_queue::clear() {
  bytes_.clear();
  first_ = 0;
}

void conditioner::add_block(const uint8_t* noise, size_t size, const uint16_t* codes, size_t samples,
                            byte_queue& out) {
  switch (mode_) {
    case 0:
      noise_.insert(noise_.end(), noise, noise + size);
      break;
    case 1:
      out.append(noise, size);
      break;
    default: {
      uint8_t* words = out.extend(2 * samples);
      for (size_t i = 0; i < samples; ++i) {
        words[2 * i] = static_cast<uint8_t>(codes[i]);
        words[2 * i + 1] = static_cast<uint8_t>(codes[i] >> 8);
      }
      break;
    }
  }
}

size_t conditioner::flushable() const { return mode_ == 0 ? noise_.size() / piece_size_ * 32 : 0; }

bool conditioner::flush(byte_queue& out) {
  const size_t pieces = noise_.size() / piece_size_;
  if (pieces == 0) return true;
  uint8_t* digests = out.extend(pieces * 32);
  const bool ok = helper_ != nullptr ? helper_->hash(noise_.data(), piece_size_, pieces, digests)
                                     : sha256_messages(noise_.data(), piece_size_, pieces, digests);
  noise_.erase(noise_.begin(), noise_.begin() + static_cast<std::ptrdiff_t>(pieces * piece_size_));
  return ok;
}

hash_helper::~hash_helper() {
  if (!started_) return;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void hash_helper::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || quit_; });
    if (quit_) return;
    const job work = job_;
    pending_ = false;
    lock.unlock();
    const bool ok = sha256_messages(work.in, work.length, work.count, work.out);
    lock.lock();
    ok_ = ok;
    done_ = true;
    changed_.notify_all();
  }
}

bool hash_helper::hash(const uint8_t* in, size_t length, size_t count, uint8_t* out) {
  if (count < split_pieces) return sha256_messages(in, length, count, out);
  if (!started_) {
    try {
      thread_ = std::thread(&hash_helper::serve, this);
      started_ = true;
    } catch (const std::system_error&) {
      return sha256_messages(in, length, count, out);  // no thread to be had: hash alone
    }
  }
  const size_t mine = count / 2;
  {
    std::lock_guard lock(mutex_);
    job_ = job{in + mine * length, length, count - mine, out + mine * 32};
    pending_ = true;
    done_ = false;
  }
  changed_.notify_all();
  const bool ok = sha256_messages(in, length, mine, out);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return done_; });
  return ok && ok_;
}

}  // namespace zuv
