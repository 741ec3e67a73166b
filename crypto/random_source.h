// Random bytes from the system's cryptographic generator (see crypto.h): fresh seeds and the
// datagram gate's secrets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

namespace zuv {

/// Fills `size` bytes with random bytes; false if the generator failed.
inline bool fill_random(uint8_t* buffer, size_t size) { return crypto::random_bytes(buffer, size); }

}  // namespace zuv
