/*
 * Derives entropy figures, failure limits and a verdict from the device's records, keeping no
 * state between calls. The claim per symbol feeds supported_entropy(), which in turn bounds
 * credited_entropy(). failures_between() yields the counts that a caller sets against
 * tolerated_failures(), while judge_status() looks only at the device's present flags.
 */
#include "health/health_rules.h"

#include <algorithm>
#include <cmath>

namespace zuv::health {

namespace {

// Bits of a SHA-256 output, and the margin its input must carry beyond them for the output to
// count as full entropy.
constexpr double hash_output_bits = 256;
constexpr double full_entropy_margin = 64;
// The highest false-positive rate per sample for which a health test may be designed, and the
// three tests that may each fail at it.
constexpr double healthy_failure_rate = 1.0 / (1 << 20);
constexpr double health_tests = 3;

// From 5 to 8 gives 3; from 5 down to 2 means the counter began again, and gives 2. A negative
// count gives 0 instead of a huge unsigned number.
uint64_t grown(int32_t before, int32_t after) {
  if (after < 0) return 0;
  return after >= before ? static_cast<uint64_t>(after - before) : static_cast<uint64_t>(after);
}

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + ", " + b; }

}  // namespace

double claimed_entropy_per_symbol(unsigned n_lsbits) {
  if (n_lsbits < 1 || n_lsbits > 8) return 0;
  return n_lsbits <= 6 ? n_lsbits : 6.5;
}

double samples_per_byte(const zuv_config& config) {
  const double n = config.n_lsbits;
  if (n < 1) return 0;
  switch (config.postprocess) {
    case 0:  // each 32-byte digest hashes hash_input_size bytes of n-bit symbols
      // With 4-bit symbols and 64-byte inputs, 64 / 32 * 8 / 4 = 4 samples stand behind each byte.
      // The floating-point divisor keeps fractions for sizes that are no multiple of 32.
      return config.hash_input_size / 32.0 * 8 / n;
    case 1:
      return 8 / n;
    default:  // a 16-bit word per sample
      return 0.5;
  }
}

double supported_entropy(const zuv_config& config) {
  const double per_symbol = claimed_entropy_per_symbol(config.n_lsbits);
  double bits = 0;
  switch (config.postprocess) {
    case 0: {
      // The input holds 8 * hash_input_size / n symbols. For n = 4 and 64 bytes that carries 512
      // bits, above the 320 needed, so 8 are supported. For n = 8 and 40 bytes it carries 260, and
      // (260 - 64) / 32 = 6.125.
      const double input = per_symbol * 8 * config.hash_input_size / config.n_lsbits;
      bits = input >= hash_output_bits + full_entropy_margin
                 ? 8
                 : std::max(0.0, input - full_entropy_margin) / (hash_output_bits / 8);
      break;
    }
    case 1:
      // Eight-bit symbols give 6.5 bits per byte, seven-bit ones 6.5 * 8 / 7, about 7.43.
      bits = per_symbol * 8 / config.n_lsbits;
      break;
    case 2:
      bits = per_symbol / 2;
      break;
    default:
      break;
  }
  return std::min(bits, 8.0);
}

double credited_entropy(const zuv_config& config, std::optional<double> cap) {
  if (config.postprocess == 2 && !cap) return 0;
  const double supported = supported_entropy(config);
  // A cap can lower the credit but not raise it: a cap of 10 over a supported 6.5 gives 6.5, and a
  // negative cap gives 0.
  return cap ? std::clamp(*cap, 0.0, supported) : supported;
}

failure_counts failures_between(const zuv_statistics& before, const zuv_statistics& after) {
  failure_counts counts;
  counts.repetition_count = grown(before.repetition_count_failures, after.repetition_count_failures);
  counts.adaptive_proportion = grown(before.adaptive_proportion_failures, after.adaptive_proportion_failures);
  counts.bit_count = grown(before.bitcount_failures, after.bitcount_failures);
  return counts;
}

uint64_t tolerated_failures(const zuv_config& config, uint64_t bytes) {
  const double expected =
      samples_per_byte(config) * static_cast<double>(bytes) * health_tests * healthy_failure_rate;
  // At one sample per byte, 64 KiB has 0.1875 expected failures and tolerates 5; 4 MiB has 12
  // expected and tolerates 29. The constant 4 keeps a short window from being condemned by a
  // single chance failure.
  return static_cast<uint64_t>(std::floor(expected + 4 * std::sqrt(expected) + 4));
}

judgement judge_status(const zuv_status& status) {
  judgement result;
  // Faults are gathered rather than stopping at the first, so the reason can read "voltage low,
  // bit count test failing".
  if (!status.initialized) result.reason = join(result.reason, "not initialized");
  if (status.voltage_low) result.reason = join(result.reason, "voltage low");
  if (status.voltage_high) result.reason = join(result.reason, "voltage high");
  if (status.voltage_undefined) result.reason = join(result.reason, "voltage undefined");
  if (status.repetition_count) result.reason = join(result.reason, "repetition count test failing");
  if (status.adaptive_proportion) result.reason = join(result.reason, "adaptive proportion test failing");
  if (status.bitcount) result.reason = join(result.reason, "bit count test failing");
  if (!result.reason.empty()) {
    // A fault outranks the start-up test: a device that shows both is unhealthy, not starting.
    result.verdict = state::unhealthy;
  } else if (status.startup_test_in_progress) {
    result.verdict = state::starting;
    result.reason = "start-up test in progress";
  }
  return result;
}

// The colon is part of the prefix, so a name such as "emu2" does not match.
bool names_emulated_device(const std::string& device) { return device == "emu" || device.starts_with("emu:"); }

std::string refusal_to_credit(const zuv_config& config) {
  if (config.generate_on_error) {
    return "generate_on_error is on: the device delivers blocks that failed its health tests";
  }
  return "";
}

}  // namespace zuv::health
