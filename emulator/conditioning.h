// What the device makes of the noise it delivers, by post-processing mode: 0 hashes each
// consecutive piece of `hash_input_size` noise bytes with SHA-256 (32 bytes out per piece),
// 1 passes the packed symbols on, 2 gives each sample's code as a 16-bit little-endian word.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zuv {

/// Output bytes waiting for the host, oldest first.
class byte_queue {
 public:
  size_t size() const { return bytes_.size() - first_; }
  bool empty() const { return size() == 0; }
  /// Room for `size` more bytes at the end; the caller writes them.
  uint8_t* extend(size_t size);
  void append(const uint8_t* data, size_t size);
  /// Moves up to `size` bytes to `out`; the count moved.
  size_t take(uint8_t* out, size_t size);
  void clear();

 private:
  std::vector<uint8_t> bytes_;
  size_t first_ = 0;
};

/// A second thread that hashes part of a large batch while the caller hashes the rest.
class hash_helper {
 public:
  hash_helper() = default;
  ~hash_helper();
  hash_helper(const hash_helper&) = delete;
  hash_helper& operator=(const hash_helper&) = delete;

  /// Hashes `count` messages of `length` bytes from `in` into `out`, sharing them with the helper
  /// thread when there are many; false when hashing failed.
  bool hash(const uint8_t* in, size_t length, size_t count, uint8_t* out);

 private:
  struct job {
    const uint8_t* in = nullptr;
    size_t length = 0, count = 0;
    uint8_t* out = nullptr;
  };
  void serve();

  std::mutex mutex_;
  std::condition_variable changed_;
  job job_;
  bool pending_ = false, done_ = false, ok_ = true, quit_ = false, started_ = false;
  std::thread thread_;
};

class conditioner {
 public:
  conditioner() = default;
  conditioner(uint8_t mode, uint8_t piece_size, hash_helper* helper)
      : mode_(mode), piece_size_(piece_size), helper_(helper) {}

  /// A delivered block: its noise bytes and its samples' codes.
  void add_block(const uint8_t* noise, size_t size, const uint16_t* codes, size_t samples, byte_queue& out);
  /// Bytes that flush() would add to the output now.
  size_t flushable() const;
  /// Hashes the whole pieces gathered so far into `out`; false when hashing failed.
  bool flush(byte_queue& out);
  /// Noise bytes gathered for hashing, to be flushed before they grow large.
  size_t gathered() const { return noise_.size(); }

 private:
  uint8_t mode_ = 0;
  uint8_t piece_size_ = 64;
  hash_helper* helper_ = nullptr;
  std::vector<uint8_t> noise_;  // mode 0: delivered noise not hashed yet
};

}  // namespace zuv
