// What the device makes of the noise it delivers, by post-processing mode: 0 hashes each
// consecutive piece of `hash_input_size` noise bytes with SHA-256 (32 bytes out per piece),
// 1 passes the packed symbols on, 2 gives each sample's code as a 16-bit little-endian word.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  /// Takes back the last `size` bytes added.
  void shrink(size_t size) { bytes_.resize(bytes_.size() - size); }
  /// Moves up to `size` bytes to `out`; the count moved.
  size_t take(uint8_t* out, size_t size);
  void clear();

 private:
  std::vector<uint8_t> bytes_;
  size_t first_ = 0;
};

/// Hashes batches of messages on two threads: a helper thread takes chunks of a batch as soon as
/// it begins, and the caller takes the chunks left when it finishes, so the caller can do other
/// work (gather the next batch) meanwhile.
class hash_sharer {
 public:
  hash_sharer() = default;
  ~hash_sharer();
  hash_sharer(const hash_sharer&) = delete;
  hash_sharer& operator=(const hash_sharer&) = delete;

  /// Starts hashing `count` messages of `length` bytes from `in` into `out`. The buffers must stay
  /// until finish().
  void begin(const uint8_t* in, size_t length, size_t count, uint8_t* out);
  /// Hashes the chunks the helper has not taken and waits for its own; false when hashing failed.
  bool finish();

 private:
  void serve();
  bool take_chunks();

  std::mutex mutex_;
  std::condition_variable changed_;
  const uint8_t* in_ = nullptr;
  size_t length_ = 0, count_ = 0, chunks_ = 0;
  uint8_t* out_ = nullptr;
  std::atomic<size_t> next_{0};
  uint64_t batch_ = 0, served_ = 0;  // batches begun, and handled by the helper
  bool helper_ok_ = true, quit_ = false, started_ = false, shared_ = false;
  std::thread thread_;
};

/// Mode 0: delivered noise gathered into pieces and hashed.
class conditioner {
 public:
  conditioner() = default;
  conditioner(uint8_t piece_size, hash_sharer* sharer) : piece_size_(piece_size), sharer_(sharer) {}

  /// Room for a block of `size` noise bytes at the end of what is gathered.
  uint8_t* reserve(size_t size);
  /// Drops the last block reserved (it was withheld).
  void unreserve(size_t size) { gathered_bytes_ -= size; }
  /// Whole pieces gathered.
  size_t pieces() const { return gathered_bytes_ / piece_size_; }
  /// Starts hashing the first `count` whole pieces into `out` (32 bytes each); gathering goes on
  /// meanwhile. At most one batch at a time: finish() first.
  void begin(size_t count, uint8_t* out);
  /// Waits until the batch begun is hashed; false when hashing failed.
  bool finish();

 private:
  uint8_t piece_size_ = 64;
  hash_sharer* sharer_ = nullptr;
  std::vector<uint8_t> gathered_;  // noise not handed to the hasher yet: its first gathered_bytes_
  size_t gathered_bytes_ = 0;
  std::vector<uint8_t> hashing_;   // the pieces being hashed
  bool busy_ = false;
  bool hashing_ok_ = true;
};

/// Mode 2: the codes of a block's samples as 16-bit little-endian words.
void append_codes(const uint16_t* codes, size_t samples, byte_queue& out);

}  // namespace zuv
