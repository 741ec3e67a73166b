// The emulated device's own health tests on a sound source: how often each test fails, at each
// symbol width n from 1 to 8, at the factory configuration otherwise (block 448 bytes, target 2048,
// alpha 2^-20), measured twice: from power-up (the first samples after power-up, over many seeds:
// the control loop is still settling) and in steady state (one long run once settled). Beside them
// the rate each test would have on ideal n-bit symbols (uniform, independent), which is what the
// cutoffs were set for. Prints a Markdown table.
//   zuv-device-false-alarms [SEEDS [POWER_UP_SAMPLES [STEADY_LOG2_SAMPLES]]]  (200, 262144, 30)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "emulated/emulated_device.h"
#include "noise/health_tests.h"
#include "noise/noise_pipeline.h"

namespace {

constexpr unsigned alpha = 20;
constexpr uint32_t block_size = 448;

struct tally {
  uint64_t samples = 0;
  zuv::failure_counters failures;
  unsigned failed_startups = 0;
};

// Reads raw noise (the tests and blocks do not depend on the mode) until `samples` have been drawn.
void run(unsigned n, unsigned seed, uint64_t skip, uint64_t samples, tally& t) {
  zuv::emulator_settings settings;
  std::string error;
  zuv::parse_emulator_settings("seed=" + std::to_string(seed), settings, error);
  zuv::noise_pipeline pipeline(seed, settings.faults, settings.alpha);
  zuv_config config = zuv::emulated_device::default_config();
  config.n_lsbits = static_cast<uint8_t>(n);
  config.postprocess = 1;
  pipeline.restart(config);
  std::vector<uint8_t> chunk(4096);
  while (pipeline.source().samples() < skip && pipeline.read(chunk.data(), chunk.size())) {
  }
  const zuv::failure_counters before = pipeline.counters();
  const uint64_t from = pipeline.source().samples();
  while (pipeline.source().samples() < from + samples) {
    if (!pipeline.read(chunk.data(), chunk.size())) {
      ++t.failed_startups;
      break;
    }
  }
  t.samples += pipeline.source().samples() - from;
  t.failures.repetition += pipeline.counters().repetition - before.repetition;
  t.failures.proportion += pipeline.counters().proportion - before.proportion;
  t.failures.bit_count += pipeline.counters().bit_count - before.bit_count;
}

double log_choose(double n, double k) { return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1); }

// P[Bin(trials, p) >= k].
double upper_tail(uint32_t trials, uint32_t k, double p) {
  double sum = 0;
  for (uint32_t i = k; i <= trials; ++i) {
    sum += std::exp(log_choose(trials, i) + i * std::log(p) + (trials - i) * std::log1p(-p));
  }
  return sum;
}

// Rates on ideal n-bit symbols: a run reaching the cutoff per sample, a window reaching its cutoff
// (the window's first symbol among the others), a block's ones beyond the bounds.
struct rates {
  double repetition, proportion, bit_count;
};
rates ideal(unsigned n) {
  const double p = std::ldexp(1.0, -static_cast<int>(n));
  const uint32_t c = zuv::repetition_cutoff(n, alpha);
  const uint32_t w = zuv::proportion_window(n), pc = zuv::proportion_cutoff(n, alpha);
  const uint32_t bits = 8 * block_size;
  const auto bounds = zuv::bit_count_cutoffs(bits, alpha);
  double bit_count = 0;
  if (bounds) bit_count = 2 * upper_tail(bits, bits - bounds->low, 0.5);  // symmetric tails
  return {(1 - p) * std::pow(p, c - 1), upper_tail(w - 1, pc - 1, p), bit_count};
}

void cell(double count, double units) {
  if (count == 0) {
    std::printf(" 0 (< %.1g) |", 3 / units);  // 95 % upper bound on a rate with none seen
  } else {
    std::printf(" %.2g (%.0f) |", count / units, count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned seeds = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 200;
  const uint64_t power_up = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 262144;
  const unsigned steady_log2 = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 30;
  std::printf("Power-up: the first %llu samples after power-up of seeds 1 to %u. Steady state: 2^%u samples of "
              "seed 1000 + n after 2^22 samples.\nEach cell: failures per sample (RCT), per window (APT), "
              "per block (bit count), with the count in brackets.\n\n",
              static_cast<unsigned long long>(power_up), seeds, steady_log2);
  std::printf("| n | RCT ideal | RCT power-up | RCT steady | APT ideal | APT power-up | APT steady | bit count ideal "
              "| bit count power-up | bit count steady | start-ups failed |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (unsigned n = 1; n <= 8; ++n) {
    tally up, steady;
    for (unsigned seed = 1; seed <= seeds; ++seed) run(n, seed, 0, power_up, up);
    run(n, 1000 + n, uint64_t{1} << 22, uint64_t{1} << steady_log2, steady);
    const rates r = ideal(n);
    const double window = zuv::proportion_window(n), block = 8.0 * block_size / n;
    std::printf("| %u | %.2g |", n, r.repetition);
    cell(static_cast<double>(up.failures.repetition), static_cast<double>(up.samples));
    cell(static_cast<double>(steady.failures.repetition), static_cast<double>(steady.samples));
    std::printf(" %.2g |", r.proportion);
    cell(static_cast<double>(up.failures.proportion), static_cast<double>(up.samples) / window);
    cell(static_cast<double>(steady.failures.proportion), static_cast<double>(steady.samples) / window);
    std::printf(" %.2g |", r.bit_count);
    cell(static_cast<double>(up.failures.bit_count), static_cast<double>(up.samples) / block);
    cell(static_cast<double>(steady.failures.bit_count), static_cast<double>(steady.samples) / block);
    std::printf(" %u of %u |\n", up.failed_startups, seeds);
    std::fflush(stdout);
  }
}
