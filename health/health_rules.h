// The rules by which the programs that supply a device's bytes to others (zuv-feed, the OpenSSL
// provider) decide whether the device is healthy and how much entropy its bytes carry. They read
// only the device's records, so they hold for the maker's device as for the emulated one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "device/zuv.h"

namespace zuv::health {

/// Min-entropy the device claims per symbol of `n_lsbits` bits: n up to 6, 6.5 for 7 and 8; 0 for
/// a width the device does not have.
double claimed_entropy_per_symbol(unsigned n_lsbits);

/// Noise samples behind each byte the configuration's post-processing delivers.
double samples_per_byte(const zuv_config& config);

/// Entropy in bits per delivered byte that the configuration supports: mode 0 (SHA-256) 8 when
/// each hash input carries the output's 256 bits and 64 more, else what its input carries less
/// those 64; mode 1 (raw noise) the claim per symbol; mode 2 (raw samples) the claim per sample,
/// over its two bytes. Never more than 8.
double supported_entropy(const zuv_config& config);

/// Entropy to credit per delivered byte: what the configuration supports, at most `cap` when one
/// is given; for raw samples (mode 2) nothing unless a cap is given, since a raw sample is for
/// assessing the source, not for use.
double credited_entropy(const zuv_config& config, std::optional<double> cap);

/// Failures the device's health tests counted between two statistics records, per test. A counter
/// that went down (the device was powered up again) counts all it holds.
struct failure_counts {
  uint64_t repetition_count = 0;
  uint64_t adaptive_proportion = 0;
  uint64_t bit_count = 0;
  uint64_t total() const { return repetition_count + adaptive_proportion + bit_count; }
};
failure_counts failures_between(const zuv_statistics& before, const zuv_statistics& after);

/// Failures that a healthy source may show while it delivers `bytes` bytes: its tests are built
/// for a false-positive rate of at most 2^-20 per sample each, so the expected count over the
/// window's samples, with room for chance (four standard deviations and four more).
uint64_t tolerated_failures(const zuv_config& config, uint64_t bytes);

enum class state {
  healthy,   ///< its bytes are good
  starting,  ///< its start-up test runs: no bytes yet, none lost
  unhealthy  ///< its bytes are not to be used
};

struct judgement {
  state verdict = state::healthy;
  std::string reason;       ///< why it is not healthy, for a log line or an error message
  failure_counts failures;  ///< counted over the window judged
};

/// What the device's status says of it now: starting while its start-up test runs; unhealthy when
/// it is not initialized, shows a voltage fault, or a health test failed on the last block.
judgement judge_status(const zuv_status& status);

/// True when `device` names the emulated device inside the process ("emu" or "emu:SETTINGS"): a
/// generator seeded with 64 bits at each start, or with a seed given, for tests; it is credited
/// with entropy and seeds keys only where a test setting allows it.
bool names_emulated_device(const std::string& device);

/// Why a configuration may not be credited with entropy, or empty when it may.
std::string refusal_to_credit(const zuv_config& config);

}  // namespace zuv::health
