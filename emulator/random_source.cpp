/*
 * Fills a buffer from OpenSSL's generator in requests of at most 1 GiB, stopping at the first
 * failure, when earlier parts are already written.
 */
#include "emulator/random_source.h"

#include <openssl/rand.h>

namespace zuv {

bool fill_random(uint8_t* buffer, size_t size) {
  constexpr size_t max_request = size_t{1} << 30;  // RAND_bytes takes an int count
  while (size > 0) {
    const size_t part = size < max_request ? size : max_request;
    if (RAND_bytes(buffer, static_cast<int>(part)) != 1) return false;
    buffer += part;
    size -= part;
  }
  return true;
}

}  // namespace zuv
