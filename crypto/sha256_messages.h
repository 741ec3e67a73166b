// SHA-256 of many consecutive messages of one length: the conditioning stage hashes each L-byte
// piece of the noise stream into 32 bytes, millions of times a second.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuv {

/// Hashes `count` consecutive messages of `length` bytes (1 to 255) read from `in`, writing the
/// 32-byte digests one after the other to `out`. Uses the processor's SHA extensions when it has
/// them, the crypto library otherwise (crypto.h). False only when the crypto library fails. Safe to
/// call from several threads at once on disjoint buffers.
bool sha256_messages(const uint8_t* in, size_t length, size_t count, uint8_t* out);

/// Which implementation sha256_messages uses (for tests and benchmarks): true for SHA extensions.
bool sha256_messages_use_sha_extensions();

/// The crypto library's implementation alone (OpenSSL, or CNG on Windows), the fallback and the
/// test oracle.
bool sha256_messages_reference(const uint8_t* in, size_t length, size_t count, uint8_t* out);

}  // namespace zuv
