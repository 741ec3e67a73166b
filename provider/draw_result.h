// What a draw from a seed source came to: the bytes, or why there are none (each failure is one
// of the provider's error reasons), or the operating system's bytes alone in place of a source
// that failed.
#pragma once

#include <string>

namespace zuv::provider {

enum class failure {
  none,
  settings,
  cannot_open,
  unhealthy,
  lost,
  not_credited,
  emulated,
  share_unreachable,
  share_timeout,
  share_untrusted,
  share_lost,
  share_invalid,
  system,
};

struct draw_result {
  failure kind = failure::none;
  std::string detail;  ///< what happened, for the error's text
  /// The source failed as `kind` and `detail` say, and the bytes handed out are the operating
  /// system's alone (with_system = yes).
  bool system_alone = false;
  explicit operator bool() const { return kind == failure::none || system_alone; }
};

}  // namespace zuv::provider
