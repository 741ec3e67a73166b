/*
 * Each draw asks the wrapped source first, then passes through mix, which XORs in the system's
 * bytes. A failed source leaves a zeroed buffer to mix, so the same XOR yields the system's bytes
 * alone. The state kept between draws is one atomic flag, whether the last completed draw went
 * without the source, and mix logs when it flips.
 */
#include "provider/with_system.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "provider/system_log.h"

namespace zuv::provider {

bool read_system_bytes(uint8_t* out, size_t size, std::string& error) {
  for (size_t done = 0; done < size;) {
    // May give fewer bytes than asked or be interrupted by a signal; the loop then goes on from
    // where it stood.
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      error = std::string("getrandom: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

with_system_source::with_system_source(std::unique_ptr<seed_source> source, std::string name,
                                       system_reader system, log_writer log)
    : source_(std::move(source)),
      name_(std::move(name)),
      system_(system),
      log_(log != nullptr ? log : log_warning) {}

double with_system_source::entropy_per_byte(draw_result& result) {
  result = {};
  return 8;
}

draw_result with_system_source::draw_entropy(unsigned bits, size_t min_size, size_t max_size,
                                             std::vector<uint8_t>& out) {
  draw_result result = source_->draw_entropy(bits, min_size, max_size, out);
  if (!result) {
    // The system's bytes alone, of full entropy.
    draw_result unfit;
    const std::optional<size_t> size = seed_size(bits, min_size, max_size, 8, unfit);
    if (!size) return unfit;
    out.assign(*size, 0);
    result.system_alone = true;
  }
  result = mix(std::move(result), out.data(), out.size());
  if (!result) out.clear();
  return result;
}

draw_result with_system_source::draw_full_entropy(uint8_t* out, size_t size) {
  draw_result result = source_->draw_full_entropy(out, size);
  if (!result) {
    // Drops whatever the failed source may have written; 0 XOR s is s.
    std::fill(out, out + size, 0);
    result.system_alone = true;
  }
  return mix(std::move(result), out, size);
}

draw_result with_system_source::mix(draw_result result, uint8_t* bytes, size_t size) {
  std::vector<uint8_t> system(size);
  std::string error;
  const bool read = system_(system.data(), size, error);
  for (size_t i = 0; i < size; ++i) bytes[i] ^= system[i];
  OPENSSL_cleanse(system.data(), system.size());
  // The draw fails and the source's bytes are wiped, not handed out unmixed; the flag keeps its
  // value.
  if (!read) {
    OPENSSL_cleanse(bytes, size);
    return {failure::system, "the operating system's bytes to mix with " + name_ + "'s: " + error};
  }
  const bool alone = result.system_alone;
  // The exchange reads and sets in one step, so of several threads meeting the same change one
  // logs it: false to true logs the failure, true to true nothing, true to false the return.
  if (system_alone_.exchange(alone) != alone) {
    const std::string program = program_invocation_short_name;
    log_(alone ? program + ": " + name_ + " failed (" + result.detail +
                     "); seeding from the operating system alone until it is back"
               : program + ": " + name_ + " is back; seeding from it mixed with the operating system");
  }
  return result;
}

}  // namespace zuv::provider
