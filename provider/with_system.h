// A seed source with the operating system's random bytes mixed in (with_system = yes): each draw
// hands out the source's bytes XOR as many of the system's (getrandom), as strong as the stronger
// of the two. When the source cannot give its bytes, the draw hands out the system's alone, and
// says why the source failed beside them; the system log hears of it once each time that changes
// (the source failed, the source is back), not at every draw. A draw fails only when the system's
// bytes cannot be had.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "provider/seed_source.h"

namespace zuv::provider {

/// Fills `out` with `size` of the system's random bytes (getrandom); false, with `error`, when it
/// cannot.
bool read_system_bytes(uint8_t* out, size_t size, std::string& error);

class with_system_source final : public seed_source {
 public:
  using system_reader = bool (*)(uint8_t* out, size_t size, std::string& error);
  using log_writer = void (*)(const std::string& text);

  /// `name` names the source in the log, as "the QRNG share".
  with_system_source(std::unique_ptr<seed_source> source, std::string name,
                     system_reader system = read_system_bytes, log_writer log = nullptr);

  /// 8 bits: the system's bytes carry full entropy, whatever the source's credit.
  double entropy_per_byte(draw_result& result) override;
  draw_result draw_entropy(unsigned bits, size_t min_size, size_t max_size,
                           std::vector<uint8_t>& out) override;
  draw_result draw_full_entropy(uint8_t* out, size_t size) override;

 private:
  // XORs `size` of the system's bytes into `bytes` and tells the log of a change of state.
  draw_result mix(draw_result result, uint8_t* bytes, size_t size);

  const std::unique_ptr<seed_source> source_;
  const std::string name_;
  const system_reader system_;
  const log_writer log_;
  std::atomic<bool> system_alone_{false};  // as the last draw ended
};

}  // namespace zuv::provider
