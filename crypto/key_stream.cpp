/*
 * Expands a seed and a stream number into repeatable bytes, generated 64 KiB at a time. Reads of
 * every kind share one cipher position and one buffer cursor, so the order of calls decides which
 * bytes each gets. Bit reads keep the unread part of a byte for the next call, while byte and word
 * reads discard it.
 */
#include "crypto/key_stream.h"

#include <array>
#include <cmath>
#include <cstring>
#include <new>

namespace zuv {

namespace {

constexpr size_t buffer_size = 64 * 1024;

// The SHA-256 of the seed's 8 bytes, least significant first, and the stream number; the key is
// its first 16 bytes.
std::array<uint8_t, 32> key_digest(uint64_t seed, uint8_t stream_number) {
  uint8_t material[9];
  for (int i = 0; i < 8; ++i) material[i] = static_cast<uint8_t>(seed >> (8 * i));
  material[8] = stream_number;
  std::array<uint8_t, 32> digest{};
  if (!crypto::sha256_messages(material, sizeof material, 1, digest.data())) throw std::bad_alloc();
  return digest;
}

}  // namespace

// The cursor starts at the buffer's end, so the first read generates data.
key_stream::key_stream(uint64_t seed, uint8_t stream_number)
    : cipher_(key_digest(seed, stream_number).data()), buffer_(buffer_size), next_(buffer_size) {}

void key_stream::refill() {
  cipher_.generate(buffer_.data(), buffer_.size());
  next_ = 0;
}

void key_stream::take_bytes(uint8_t* out, size_t size) {
  bits_ = 0;
  bit_count_ = 0;
  const size_t buffered = buffer_.size() - next_;
  const size_t first = size < buffered ? size : buffered;
  std::memcpy(out, buffer_.data() + next_, first);
  next_ += first;
  out += first;
  size -= first;
  if (size == 0) return;
  // Large reads go straight to the caller; the tail of the stream is buffered again.
  const size_t direct = size - size % buffer_size;
  // The buffer is used up here, so the cipher stands at the next unread byte. With 10 bytes
  // buffered, a 70000-byte read takes those 10, 65536 directly and 4454 after a refill.
  cipher_.generate(out, direct);
  out += direct;
  size -= direct;
  if (size == 0) return;
  refill();
  std::memcpy(out, buffer_.data(), size);
  next_ = size;
}

uint32_t key_stream::take_bits(unsigned count) {
  while (bit_count_ < count) {
    if (next_ == buffer_.size()) refill();
    bits_ = (bits_ << 8) | buffer_[next_++];
    bit_count_ += 8;
  }
  // From the byte 0xB6, a count of 3 returns 5 and leaves the low five bits, 22.
  bit_count_ -= count;
  const uint64_t value = bits_ >> bit_count_;
  bits_ &= (uint64_t{1} << bit_count_) - 1;
  return static_cast<uint32_t>(value & ((uint64_t{1} << count) - 1));
}

uint32_t key_stream::take_u32() {
  bit_count_ = 0;
  bits_ = 0;
  if (buffer_.size() - next_ < 4) {
    uint8_t bytes[4];
    take_bytes(bytes, 4);
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  }
  const uint8_t* p = buffer_.data() + next_;
  next_ += 4;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

double key_stream::take_normal() {
  // Box-Muller on two uniforms in (0, 1].
  const double u1 = (take_u32() + 1.0) / 4294967296.0;
  const double u2 = take_u32() / 4294967296.0;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

}  // namespace zuv
