/*
 * Draws seed bytes over one share_client, under the process-wide draw lock. Both kinds of draw go
 * through draw, which connects, asks its callback how many bytes the share's credit calls for, and
 * reads that many; entropy_per_byte only connects. Connecting must come first, since it sets the
 * credit the size is worked out from.
 */
#include "provider/seed_share.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "provider/draw_lock.h"

namespace zuv::provider {

seed_share::seed_share(const provider_settings& settings)
    : timeout_(settings.timeout_ms),
      client_(settings.shares, settings.share_uid, {settings.share_cert, settings.share_key, settings.share_ca, ""}) {}

double seed_share::entropy_per_byte(draw_result& result) {
  const draw_guard lock;
  result = client_.connect(share_client::clock::now() + timeout_);
  return result ? client_.entropy_per_byte() : 0;
}

template <typename SizeFor>
draw_result seed_share::draw(SizeFor size_for, std::vector<uint8_t>& out) {
  const draw_guard lock;
  // One deadline covers connecting and reading, so a slow connection leaves less time for the
  // bytes.
  const auto deadline = share_client::clock::now() + timeout_;
  draw_result result = client_.connect(deadline);
  if (!result) return result;
  const std::optional<size_t> size = size_for(client_.entropy_per_byte(), result);
  if (!size) return result;
  out.resize(*size);
  result = client_.read(out.data(), out.size(), deadline);
  // A failed read may have filled part of the buffer.
  if (!result) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
  }
  return result;
}

draw_result seed_share::draw_entropy(unsigned bits, size_t min_size, size_t max_size,
                                     std::vector<uint8_t>& out) {
  return draw([&](double per_byte,
                  draw_result& result) { return seed_size(bits, min_size, max_size, per_byte, result); },
              out);
}

draw_result seed_share::draw_full_entropy(uint8_t* out, size_t size) {
  // Read into a buffer first, so the caller's memory is written only on success.
  std::vector<uint8_t> bytes;
  const draw_result result = draw(
      [&](double per_byte, draw_result& failed) {
        return full_entropy(per_byte, failed) ? std::optional<size_t>(size) : std::nullopt;
      },
      bytes);
  if (result) {
    std::copy(bytes.begin(), bytes.end(), out);
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  return result;
}

}  // namespace zuv::provider
