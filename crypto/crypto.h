// The emulated device's cryptography: random bytes, SHA-256 and an AES-128 counter-mode keystream.
// Implemented with OpenSSL (crypto_openssl.cpp) or, on Windows, with the system's CNG
// (crypto_cng.cpp); both give the same bytes for the same inputs, so a seeded device replays the
// same output on every platform. Nothing else in the emulator includes a crypto library's headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuv::crypto {

/// Fills `size` bytes from the system's cryptographic random generator (on Linux the kernel's,
/// never OpenSSL's DRBGs); false if it failed.
bool random_bytes(uint8_t* out, size_t size);

/// An incremental SHA-256. When the library cannot set one up, every operation returns false.
class sha256 {
 public:
  /// A hash already started.
  sha256();
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;

  /// Starts a fresh hash.
  bool init();
  /// Adds bytes to the hash.
  bool update(const uint8_t* data, size_t size);
  /// The digest of the bytes added so far; the hash goes on.
  bool digest(uint8_t out[32]) const;

 private:
  struct state;
  state* state_;
};

/// Hashes `count` consecutive messages of `length` bytes read from `in`, writing the 32-byte
/// digests one after the other to `out`. False if the library failed. Safe to call from several
/// threads at once on disjoint buffers.
bool sha256_messages(const uint8_t* in, size_t length, size_t count, uint8_t* out);

/// The keystream of AES-128 in counter mode: the encryptions of the 16-byte counter block, read as
/// a big-endian 128-bit number that goes up by one per block (wrapping at 2^128). The keystream
/// is a byte stream: reads of any sizes give the same bytes.
class aes128_ctr {
 public:
  /// The counter starts at `initial_counter`, or at zero. Throws std::bad_alloc if the cipher
  /// cannot be set up.
  explicit aes128_ctr(const uint8_t key[16], const uint8_t initial_counter[16] = nullptr);
  ~aes128_ctr();
  aes128_ctr(const aes128_ctr&) = delete;
  aes128_ctr& operator=(const aes128_ctr&) = delete;

  /// Writes the next `size` bytes of the keystream to `out`. Throws std::bad_alloc if the cipher
  /// fails (it does only when it cannot get memory).
  void generate(uint8_t* out, size_t size);

 private:
  struct state;
  state* state_;
};

}  // namespace zuv::crypto
