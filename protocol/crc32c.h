// CRC-32C (Castagnoli), the check of every frame on the link.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuv {

/// CRC-32C of `size` bytes (reflected, initial and final value 0xFFFFFFFF; "123456789" gives 0xE3069283).
uint32_t crc32c(const uint8_t* data, size_t size);

}  // namespace zuv
