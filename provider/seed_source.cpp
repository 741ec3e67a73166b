/*
 * Turns a credit in bits per byte into the number of bytes a request takes, or into a not_credited
 * failure.
 */
#include "provider/seed_source.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace zuv::provider {

std::optional<size_t> seed_size(unsigned bits, size_t min_size, size_t max_size, double per_byte,
                                draw_result& result) {
  // Rounded up, so the bytes do not fall short: 256 bits at 7.5 each are 34.13 bytes, hence 35.
  // per_byte must be above 0.
  const size_t size = std::max(min_size, static_cast<size_t>(std::ceil(bits / per_byte)));
  if (size > max_size) {
    result = {failure::not_credited, std::to_string(bits) + " bits need " + std::to_string(size) +
                                         " bytes at " + std::to_string(per_byte) + " bits each, at most " +
                                         std::to_string(max_size) + " allowed"};
    return std::nullopt;
  }
  return size;
}

bool full_entropy(double per_byte, draw_result& result) {
  if (per_byte >= 8) return true;
  result = {failure::not_credited, "its bytes carry " + std::to_string(per_byte) +
                                       " bits each; as a generator it must give full-entropy bytes"};
  return false;
}

}  // namespace zuv::provider
