#include "protocol/cobs.h"

#include <algorithm>
#include <cstring>

namespace zuv {

size_t cobs_encode(const uint8_t* data, size_t size, uint8_t* out) {
  size_t written = 0;
  size_t position = 0;
  for (;;) {
    // One block: its length plus one, then up to 254 non-zero bytes. A block shorter than 254
    // stands for the bytes up to a zero, which it replaces.
    const size_t limit = size - position < 254 ? size - position : 254;
    const void* zero = limit > 0 ? std::memchr(data + position, 0, limit) : nullptr;
    const size_t run =
        zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - (data + position)) : limit;
    out[written++] = static_cast<uint8_t>(run + 1);
    if (run > 0) std::memcpy(out + written, data + position, run);
    written += run;
    position += run;
    if (zero != nullptr) {
      ++position;  // a trailing zero still needs the (empty) block after it
    } else if (position == size) {
      return written;
    }
  }
}

long cobs_decode(const uint8_t* data, size_t size, uint8_t* out) {
  size_t read = 0;
  size_t written = 0;
  while (read < size) {
    const size_t code = data[read++];
    if (code == 0) return -1;
    const size_t run = code - 1;
    if (run > size - read) return -1;
    if (run > 0) std::memcpy(out + written, data + read, run);
    written += run;
    read += run;
    if (code != 255 && read < size) out[written++] = 0;
  }
  return static_cast<long>(written);
}

long cobs_decode_prefix(const uint8_t* data, size_t size, uint8_t* out, size_t want) {
  size_t read = 0;
  size_t written = 0;
  while (read < size && written < want) {
    const size_t code = data[read++];
    if (code == 0) return -1;
    const size_t run = std::min({code - 1, size - read, want - written});
    if (run > 0) std::memcpy(out + written, data + read, run);
    written += run;
    read += run;
    if (run < code - 1) break;  // the block goes on beyond what arrived or what is wanted
    if (code != 255 && read < size && written < want) out[written++] = 0;
  }
  return static_cast<long>(written);
}

}  // namespace zuv
