// What the device makes of the noise it delivers, by post-processing mode: 0 hashes each
// consecutive piece of `hash_input_size` noise bytes with SHA-256 (32 bytes out per piece),
// 1 passes the packed symbols on, 2 gives each sample's code as a 16-bit little-endian word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "noise/helper_thread.h"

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

/// Mode 0: delivered noise gathered into pieces and hashed.
class conditioner {
 public:
  conditioner() = default;
  /// Hashes through `helper`, which hashes on the caller's thread too when it has no thread.
  conditioner(uint8_t piece_size, helper_thread* helper) : piece_size_(piece_size), helper_(helper) {}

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
  helper_thread* helper_ = nullptr;
  std::vector<uint8_t> gathered_;  // noise not handed to the hasher yet: its first gathered_bytes_
  size_t gathered_bytes_ = 0;
  std::vector<uint8_t> hashing_;  // the pieces being hashed
  bool busy_ = false;
};

/// Mode 2: the codes of a block's samples as 16-bit little-endian words.
void append_codes(const uint16_t* codes, size_t samples, byte_queue& out);

}  // namespace zuv
