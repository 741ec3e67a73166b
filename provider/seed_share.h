// zuv-feed's share as the provider's seed source (share = PATH): bytes that zuv-feed has already
// judged healthy, credited with the entropy per byte the share names, over one connection per
// process kept across draws (share_client). One draw at a time in the process (draw_lock.h), each
// within one timeout from its start, connecting included.
#pragma once

#include <chrono>

#include "provider/provider_settings.h"
#include "provider/seed_source.h"
#include "provider/share_client.h"

namespace zuv::provider {

class seed_share final : public seed_source {
 public:
  explicit seed_share(const provider_settings& settings);

  /// As the share answered on the connection, asked when the connection was made.
  double entropy_per_byte(draw_result& result) override;
  draw_result draw_entropy(unsigned bits, size_t min_size, size_t max_size,
                           std::vector<uint8_t>& out) override;
  draw_result draw_full_entropy(uint8_t* out, size_t size) override;

 private:
  // Connects when there is no connection, reads how many bytes `size_for` asks for by the share's
  // credit (nullopt: the failure it set) into `out`.
  template <typename SizeFor>
  draw_result draw(SizeFor size_for, std::vector<uint8_t>& out);

  const std::chrono::milliseconds timeout_;
  share_client client_;
};

}  // namespace zuv::provider
