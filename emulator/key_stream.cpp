/*
 * Produces a reproducible byte stream: the SHA-256 digest of the seed and stream number keys
 * AES-128 in counter mode, and encrypting zeros yields the bare keystream. Reads go through a 64
 * KiB buffer that starts out empty, so the first one fills it. Bytes, bits, 32-bit words and
 * normal deviates all advance one shared position, so the order of calls decides what each
 * returns.
 */
#include "emulator/key_stream.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cmath>
#include <cstring>
#include <new>

namespace zuv {

namespace {
constexpr size_t buffer_size = 64 * 1024;
const uint8_t zeros[buffer_size] = {};
}  // namespace

key_stream::key_stream(uint64_t seed, uint8_t stream_number)
    : context_(EVP_CIPHER_CTX_new()), buffer_(buffer_size), next_(buffer_size) {
  uint8_t material[9];
  // Shifts fix the byte order at lowest first, so a seed gives the same key on any machine.
  for (int i = 0; i < 8; ++i) material[i] = static_cast<uint8_t>(seed >> (8 * i));
  material[8] = stream_number;
  uint8_t digest[32];
  SHA256(material, sizeof material, digest);
  const uint8_t iv[16] = {};
  if (context_ == nullptr || EVP_EncryptInit_ex(context_, EVP_aes_128_ctr(), nullptr, digest, iv) != 1) {
    throw std::bad_alloc();
  }
}

key_stream::~key_stream() { EVP_CIPHER_CTX_free(context_); }

void key_stream::encrypt(uint8_t* out, size_t size) {
  while (size > 0) {
    const size_t part = size < buffer_size ? size : buffer_size;
    int written = 0;
    if (EVP_EncryptUpdate(context_, out, &written, zeros, static_cast<int>(part)) != 1 ||
        static_cast<size_t>(written) != part) {
      throw std::bad_alloc();  // the cipher only fails when it cannot get memory
    }
    out += part;
    size -= part;
  }
}

void key_stream::refill() {
  encrypt(buffer_.data(), buffer_.size());
  next_ = 0;
}

void key_stream::take_bytes(uint8_t* out, size_t size) {
  // Leftover bits are dropped, so the read starts at the next whole byte.
  bits_ = 0;
  bit_count_ = 0;
  const size_t buffered = buffer_.size() - next_;
  const size_t first = size < buffered ? size : buffered;
  std::memcpy(out, buffer_.data() + next_, first);
  next_ += first;
  out += first;
  size -= first;
  // With the buffer used up, 150000 bytes split into 131072 written directly and 18928 copied
  // after a refill.
  if (size == 0) return;
  // Large reads go straight to the caller; the tail of the stream is buffered again.
  const size_t direct = size - size % buffer_size;
  encrypt(out, direct);
  out += direct;
  size -= direct;
  if (size == 0) return;
  refill();
  std::memcpy(out, buffer_.data(), size);
  next_ = size;
}

// Hands out bits highest first, for a count up to 32. From 0xB4, three bits give 5 and leave the
// five bits 10100 for the next call; fewer than 8 bits stay behind.
uint32_t key_stream::take_bits(unsigned count) {
  while (bit_count_ < count) {
    if (next_ == buffer_.size()) refill();
    bits_ = (bits_ << 8) | buffer_[next_++];
    bit_count_ += 8;
  }
  bit_count_ -= count;
  const uint64_t value = bits_ >> bit_count_;
  bits_ &= (uint64_t{1} << bit_count_) - 1;
  return static_cast<uint32_t>(value & ((uint64_t{1} << count) - 1));
}

uint32_t key_stream::take_u32() {
  bit_count_ = 0;
  bits_ = 0;
  // A word that straddles the buffer's end goes through take_bytes, which refills; both paths put
  // the first byte highest.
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
