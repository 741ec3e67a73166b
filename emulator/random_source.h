// Random bytes from OpenSSL's DRBG, the emulated noise source's output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuv {

/// Fills `size` bytes with random bytes; false if the generator failed.
bool fill_random(uint8_t* buffer, size_t size);

}  // namespace zuv
