// The emulated noise source, its health tests and its post-processing: the cutoffs, the exact
// counting rules under a stuck source, the rates on an ideal source, the control loop, the
// statistics of raw samples and symbols, and how the three output modes relate under one seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/sha256_messages.h"
#include "emulated/emulated_device.h"
#include "noise/health_tests.h"
#include "noise/noise_pipeline.h"

namespace {

using bytes = std::vector<uint8_t>;
using zuv::noise_pipeline;

zuv_config default_config() { return zuv::emulated_device::default_config(); }

std::unique_ptr<noise_pipeline> pipeline_for(const std::string& settings_text, const zuv_config& config) {
  zuv::emulator_settings settings;
  std::string error;
  EXPECT_TRUE(zuv::parse_emulator_settings(settings_text, settings, error)) << error;
  auto pipeline =
      std::make_unique<noise_pipeline>(settings.seed.value_or(1), settings.faults, settings.alpha);
  pipeline->restart(config);
  return pipeline;
}

bytes read_all(noise_pipeline& pipeline, size_t size) {
  bytes out(size);
  EXPECT_TRUE(pipeline.read(out.data(), size));
  return out;
}

// Splits packed bytes into n-bit symbols, most significant first.
std::vector<uint8_t> symbols_of(const bytes& packed, unsigned n) {
  std::vector<uint8_t> symbols;
  uint32_t bits = 0;
  unsigned held = 0;
  for (const uint8_t byte : packed) {
    bits = bits << 8 | byte;
    held += 8;
    while (held >= n) {
      held -= n;
      symbols.push_back(static_cast<uint8_t>(bits >> held & ((1u << n) - 1)));
    }
    bits &= (1u << held) - 1;
  }
  return symbols;
}

// The most-common-value estimate of min-entropy per symbol, with its 99 % upper bound on p.
double most_common_value_entropy(const std::vector<uint8_t>& symbols) {
  std::map<uint8_t, size_t> counts;
  for (const uint8_t s : symbols) ++counts[s];
  size_t most = 0;
  for (const auto& [symbol, count] : counts) most = std::max(most, count);
  const double n = static_cast<double>(symbols.size());
  const double p = most / n;
  return -std::log2(std::min(1.0, p + 2.576 * std::sqrt(p * (1 - p) / (n - 1))));
}

TEST(health_test_cutoffs, match_the_tables_for_every_symbol_width_and_alpha) {
  struct row {
    unsigned n;
    uint32_t repetition[3], proportion[3];  // at alpha 2^-20, 2^-30, 2^-40
  };
  const row rows[] = {
      {1, {21, 31, 41}, {589, 609, 625}}, {2, {11, 16, 21}, {177, 190, 201}},
      {3, {8, 11, 15}, {103, 114, 123}},  {4, {6, 9, 11}, {62, 71, 78}},
      {5, {5, 7, 9}, {39, 46, 51}},       {6, {5, 6, 8}, {25, 31, 35}},
      {7, {5, 6, 8}, {21, 26, 30}},       {8, {5, 6, 8}, {21, 26, 30}},
  };
  const unsigned alphas[] = {20, 30, 40};
  for (const row& r : rows) {
    for (int a = 0; a < 3; ++a) {
      SCOPED_TRACE("n=" + std::to_string(r.n) + " alpha=2^-" + std::to_string(alphas[a]));
      EXPECT_EQ(zuv::repetition_cutoff(r.n, alphas[a]), r.repetition[a]);
      EXPECT_EQ(zuv::proportion_cutoff(r.n, alphas[a]), r.proportion[a]);
    }
  }
  struct bounds_row {
    uint32_t block_size, low, high;
  };
  const bounds_row bounds[] = {{3, 0, 24},
                               {4, 2, 30},
                               {8, 12, 52},
                               {16, 36, 92},
                               {32, 88, 168},
                               {64, 200, 312},
                               {128, 433, 591},
                               {256, 912, 1136},
                               {448, 1644, 1940},
                               {512, 1890, 2206},
                               {1024, 3873, 4319},
                               {4096, 15939, 16829},
                               {65535, 260365, 263915}};
  for (const bounds_row& b : bounds) {
    SCOPED_TRACE("block_size=" + std::to_string(b.block_size));
    const auto cut = zuv::bit_count_cutoffs(8 * b.block_size, 20);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->low, b.low);
    EXPECT_EQ(cut->high, b.high);
  }
  EXPECT_FALSE(zuv::bit_count_cutoffs(16, 20).has_value()) << "a 2-byte block never fails";
}

TEST(health_tests, a_constant_symbol_fails_each_test_first_where_its_cutoff_says) {
  struct row {
    unsigned n;
    uint64_t repetition, proportion, bit_count;  // sample numbers, counted from 1
  };
  for (const row r : {row{1, 21, 589, 3584}, row{4, 6, 62, 896}, row{8, 5, 21, 448}}) {
    SCOPED_TRACE("n=" + std::to_string(r.n));
    zuv::failure_counters counters;
    zuv::health_tests tests(r.n, 20, 3584, {}, counters);
    uint64_t first_repetition = 0, first_proportion = 0, first_bit_count = 0;
    const uint8_t zero = 0;
    for (uint64_t sample = 1; sample <= 4000; ++sample) {
      tests.test(&zero, 1);
      if (sample * r.n % 3584 == 0) tests.end_block(0);
      if (!first_repetition && counters.repetition) first_repetition = sample;
      if (!first_proportion && counters.proportion) first_proportion = sample;
      if (!first_bit_count && counters.bit_count) first_bit_count = sample;
    }
    EXPECT_EQ(first_repetition, r.repetition);
    EXPECT_EQ(first_proportion, r.proportion);
    EXPECT_EQ(first_bit_count, r.bit_count);
  }
}

// The bulk path must count exactly as the symbol-by-symbol one, whatever the chunks: random
// symbols with runs planted across chunk edges, at a low cutoff where runs are common.
TEST(health_tests, bulk_counting_equals_counting_one_symbol_at_a_time) {
  for (const unsigned n : {1u, 4u, 8u}) {
    for (const unsigned alpha : {8u, 20u}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " alpha=" + std::to_string(alpha));
      std::mt19937 random(n * 100 + alpha);
      std::vector<uint8_t> symbols(200000);
      for (auto& s : symbols) s = static_cast<uint8_t>(random() & ((1u << n) - 1));
      const uint32_t cutoff = zuv::repetition_cutoff(n, alpha);
      for (size_t at = 1000; at + 200 < symbols.size(); at += 7919) {
        const size_t length = cutoff - 2 + at % 5 + (at % 3 == 0 ? cutoff : 0);
        std::fill_n(symbols.begin() + static_cast<std::ptrdiff_t>(at), length, symbols[at]);
      }
      zuv::failure_counters bulk_counts, single_counts;
      zuv::health_tests bulk(n, alpha, 8 * 448, {}, bulk_counts),
          single(n, alpha, 8 * 448, {}, single_counts);
      const size_t chunks[] = {896, 1, 63, 64, 65, 7, 1000, 128, 5};
      size_t done = 0;
      for (size_t k = 0; done < symbols.size(); ++k) {
        const size_t part = std::min(chunks[k % std::size(chunks)], symbols.size() - done);
        bulk.test(symbols.data() + done, part);
        single.test_one_by_one(symbols.data() + done, part);
        done += part;
        const zuv::block_verdict a = bulk.end_block(0), b = single.end_block(0);
        ASSERT_EQ(a.repetition, b.repetition) << "chunk " << k;
        ASSERT_EQ(a.proportion, b.proportion) << "chunk " << k;
      }
      EXPECT_GT(single_counts.repetition, 0u);
      EXPECT_EQ(bulk_counts.repetition, single_counts.repetition);
      EXPECT_EQ(bulk_counts.proportion, single_counts.proportion);
    }
  }
}

// A stuck code on target settles the loop in its first interval, at sample 4096; the start-up
// counts from the end of the block holding it and fails at the first block end at least 16384
// samples and 8 blocks later. Until then the repetition count adds one failure per C samples,
// the adaptive proportion one per window whose first C samples are in, the bit count one per block.
TEST(noise_pipeline, a_source_stuck_from_power_up_fails_its_start_up_where_the_rules_say) {
  for (const unsigned n : {1u, 4u, 8u}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    const uint64_t block = 8 * 448 / n;
    const uint64_t settled_blocks = (4096 + block - 1) / block;
    const uint64_t failed_blocks =
        std::max((settled_blocks * block + 16384 + block - 1) / block, settled_blocks + 8);
    const uint64_t error_at = failed_blocks * block;
    const uint64_t window = zuv::proportion_window(n), proportion_cutoff = zuv::proportion_cutoff(n, 20);

    zuv_config config = default_config();
    config.n_lsbits = static_cast<uint8_t>(n);
    auto pipeline = pipeline_for("stuck=2048", config);
    EXPECT_FALSE(pipeline->prepare(1));
    EXPECT_TRUE(pipeline->in_error());
    EXPECT_EQ(pipeline->source().samples(), error_at);
    EXPECT_EQ(pipeline->counters().repetition, error_at / zuv::repetition_cutoff(n, 20));
    EXPECT_EQ(pipeline->counters().proportion, (error_at - proportion_cutoff) / window + 1);
    EXPECT_EQ(pipeline->counters().bit_count, failed_blocks);
    const zuv::block_verdict verdict = pipeline->last_verdict();
    EXPECT_TRUE(verdict.repetition && verdict.proportion && verdict.bit_count);
    uint8_t byte;
    EXPECT_FALSE(pipeline->read(&byte, 1));
  }
}

// While the loop moves the mean code from the initial level to its target, the low bits of a wide
// symbol are not balanced and the bit count fails blocks of a sound source; the start-up must not
// hold that against the device. Seeds 10, 12, 28, 40 and 77 failed at n = 8 when it did.
TEST(noise_pipeline, a_sound_source_never_fails_its_start_up) {
  bytes out(2000000);
  for (const unsigned n : {6u, 7u, 8u}) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
      zuv_config config = default_config();
      config.n_lsbits = static_cast<uint8_t>(n);
      config.postprocess = 1;
      auto pipeline = pipeline_for("seed=" + std::to_string(seed), config);
      ASSERT_TRUE(pipeline->read(out.data(), out.size())) << "n=" << n << " seed " << seed;
    }
  }
}

// Faults that fail the start-up do so at every symbol width, and the status says which tests
// failed it: those that failed any block of the start-up, not only the last block's verdict.
TEST(noise_pipeline, a_faulty_source_fails_its_start_up_at_every_width_and_shows_why) {
  struct row {
    const char* settings;
    unsigned n_from, n_to;
    bool repetition, proportion, bit_count;  // flags that must be set (others may be too)
  };
  const row rows[] = {
      {"stuck=2048", 1, 8, true, true, true},    {"stuck=100", 1, 8, true, true, true},
      {"voltage=high", 1, 8, true, true, true},  {"voltage=low", 4, 8, false, true, false},
      {"dead_bits=1", 1, 8, false, false, true}, {"dead_bits=2", 1, 8, false, false, true},
      {"bias=500", 1, 5, false, false, true},    {"stuck=2048,fault_at=1000000", 1, 8, true, false, false},
  };
  bytes out(size_t{1} << 20);
  for (const row& r : rows) {
    for (unsigned n = r.n_from; n <= r.n_to; ++n) {
      SCOPED_TRACE(std::string(r.settings) + " n=" + std::to_string(n));
      zuv_config config = default_config();
      config.n_lsbits = static_cast<uint8_t>(n);
      config.postprocess = 1;
      auto pipeline = pipeline_for(std::string("seed=4,") + r.settings, config);
      bool ok = true;
      for (int i = 0; ok && i < 8; ++i) ok = pipeline->read(out.data(), out.size());
      EXPECT_FALSE(ok);
      EXPECT_TRUE(pipeline->in_error());
      const zuv::block_verdict verdict = pipeline->last_verdict();
      EXPECT_TRUE(verdict.repetition || !r.repetition);
      EXPECT_TRUE(verdict.proportion || !r.proportion);
      EXPECT_TRUE(verdict.bit_count || !r.bit_count);
    }
  }
}

TEST(noise_pipeline, a_fault_that_starts_later_withholds_sixteen_blocks_then_stops_the_device) {
  auto pipeline = pipeline_for("stuck=2048,fault_at=1000000", default_config());
  bytes chunk(4096);
  size_t delivered = 0;
  while (pipeline->read(chunk.data(), chunk.size())) delivered += chunk.size();
  EXPECT_TRUE(pipeline->in_error());
  EXPECT_EQ(pipeline->source().samples(), 1014272u);
  // Everything before the fault was delivered: (1,000,000 - 4480) / 4 bytes of noise, hashed.
  EXPECT_GT(delivered, 120000u);
}

TEST(noise_pipeline, an_ideal_source_fails_its_tests_at_the_expected_rates) {
  struct row {
    unsigned alpha;
    uint64_t repetition[2], proportion[2], bit_count[2];  // three-sigma ranges
  };
  for (const row r :
       {row{8, {121923, 124027}, {319, 435}, {108, 180}}, row{12, {7419, 7945}, {4, 28}, {0, 17}}}) {
    SCOPED_TRACE("alpha=" + std::to_string(r.alpha));
    zuv_config config = default_config();
    config.postprocess = 1;
    config.startup_test = 0;
    config.generate_on_error = 1;
    auto pipeline = pipeline_for("seed=7,alpha=" + std::to_string(r.alpha), config);
    read_all(*pipeline, size_t{16} << 20);
    ASSERT_GE(pipeline->source().samples(), uint64_t{1} << 25);
    ASSERT_LT(pipeline->source().samples(), (uint64_t{1} << 25) + 896) << "at most one block more";
    const zuv::failure_counters& c = pipeline->counters();
    EXPECT_GE(c.repetition, r.repetition[0]);
    EXPECT_LE(c.repetition, r.repetition[1]);
    EXPECT_GE(c.proportion, r.proportion[0]);
    EXPECT_LE(c.proportion, r.proportion[1]);
    EXPECT_GE(c.bit_count, r.bit_count[0]);
    EXPECT_LE(c.bit_count, r.bit_count[1]);
  }
}

TEST(noise_pipeline, the_control_loop_settles_the_mean_code_on_its_target) {
  struct row {
    bool automatic;
    float initial_level;
    uint16_t target;
    double level, mean;
    double level_tolerance;
  };
  const row rows[] = {
      {true, 50, 2048, 52.21, 2048, 0.05},
      {true, 10, 1000, 24.63, 1000, 0.05},
      {false, 50, 2048, 50, 64 + 38 * 50, 0},
      {false, 80, 2048, 80, 64 + 38 * 80, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("target " + std::to_string(r.target) + (r.automatic ? " on" : " off"));
    zuv_config config = default_config();
    config.postprocess = 1;
    config.auto_calibration = r.automatic;
    config.initial_level = r.initial_level;
    config.autocalibration_target = r.target;
    auto pipeline = pipeline_for("seed=3", config);
    read_all(*pipeline, 1 << 20);
    EXPECT_NEAR(pipeline->source().level(), r.level, r.level_tolerance);
    EXPECT_NEAR(pipeline->source().mean_code(), r.mean, 3);
  }
}

// Once settled the loop leaves the level alone: the noise of its measurement would otherwise move
// the mean code a little every interval, which shows in the low bits of wide symbols. It still
// follows an LED that dims, until the level reaches 100.
TEST(noise_pipeline, a_settled_loop_holds_the_level_still_and_follows_a_dimming_led) {
  zuv_config config = default_config();
  config.postprocess = 1;
  config.startup_test = 0;
  auto steady = pipeline_for("seed=3", config);
  bytes chunk(2048);  // one calibration interval at n = 4
  read_all(*steady, size_t{64} << 10);
  ASSERT_TRUE(steady->source().settled());
  unsigned moves = 0;
  float level = steady->source().level();
  for (int interval = 0; interval < 4096; ++interval) {
    ASSERT_TRUE(steady->read(chunk.data(), chunk.size()));
    moves += steady->source().level() != level;
    level = steady->source().level();
  }
  EXPECT_LE(moves, 2u) << "in 4096 intervals";
  EXPECT_NEAR(steady->source().mean_code(), 2048, 3);

  config.generate_on_error = 1;
  auto dimming = pipeline_for("seed=3,led_drift=-50000", config);
  read_all(*dimming, size_t{4} << 20);  // 2^23 samples: the LED gives 0.6 of its light
  EXPECT_NEAR(dimming->source().mean_code(), 2048, 4);
  EXPECT_NEAR(dimming->source().level(), 52.21 / (1 - 0.05 * 8), 1.0);
}

TEST(noise_pipeline, raw_samples_have_the_moments_of_the_physics) {
  zuv_config config = default_config();
  config.postprocess = 2;
  config.initial_level = 52.21f;
  auto pipeline = pipeline_for("seed=11", config);
  const bytes words = read_all(*pipeline, size_t{16} << 20);  // 8,388,608 samples
  double sum = 0, squares = 0, cubes = 0;
  uint16_t highest = 0;
  const size_t count = words.size() / 2;
  std::vector<uint16_t> codes(count);
  for (size_t i = 0; i < count; ++i) {
    codes[i] = static_cast<uint16_t>(words[2 * i] | words[2 * i + 1] << 8);
    highest = std::max(highest, codes[i]);
    sum += codes[i];
  }
  const double mean = sum / static_cast<double>(count);
  for (const uint16_t c : codes) {
    const double d = c - mean;
    squares += d * d;
    cubes += d * d * d;
  }
  const double variance = squares / static_cast<double>(count);
  const double skewness = cubes / static_cast<double>(count) / std::pow(variance, 1.5);
  EXPECT_NEAR(mean, 2048, 1);
  EXPECT_NEAR(variance, 1988, 10);
  EXPECT_NEAR(skewness, 0.0224, 0.0025);
  EXPECT_LE(highest, 4095);
}

TEST(noise_pipeline, the_symbols_carry_the_claimed_entropy) {
  struct row {
    unsigned n;
    const char* settings;
    double low, high;
  };
  for (const row r : {row{4, "seed=5", 3.9835, 3.9907}, row{8, "seed=5", 6.763, 6.785},
                      row{4, "seed=5,dead_bits=1", 2.95, 3.0}}) {
    SCOPED_TRACE(std::to_string(r.n) + " " + r.settings);
    zuv_config config = default_config();
    config.postprocess = 1;
    config.n_lsbits = static_cast<uint8_t>(r.n);
    config.generate_on_error = 1;
    auto pipeline = pipeline_for(r.settings, config);
    const auto symbols = symbols_of(read_all(*pipeline, (size_t{1} << 22) * r.n / 8), r.n);
    const double entropy = most_common_value_entropy(symbols);
    EXPECT_GE(entropy, r.low);
    EXPECT_LE(entropy, r.high);
  }
}

// Under one seed the modes see the same noise and the same block decisions: mode 0 is SHA-256
// of consecutive pieces of mode 1, and mode 2's codes reduced to their low bits pack into mode 1.
// (Blocks of 7 bytes split 3-bit samples.)
TEST(noise_pipeline, the_three_modes_are_views_of_one_noise_stream) {
  struct row {
    unsigned n;
    uint8_t piece;
    uint16_t block_size;
    bool startup;
  };
  for (const row r :
       {row{4, 64, 448, true}, row{3, 32, 7, true}, row{8, 50, 1000, true}, row{1, 255, 2, true}}) {
    SCOPED_TRACE("n=" + std::to_string(r.n));
    zuv_config config = default_config();
    config.startup_test = r.startup;
    config.n_lsbits = static_cast<uint8_t>(r.n);
    config.hash_input_size = r.piece;
    config.block_size = r.block_size;
    const auto output = [&](uint8_t mode, size_t size) {
      config.postprocess = mode;
      auto pipeline = pipeline_for("seed=99", config);
      return read_all(*pipeline, size);
    };
    const bytes noise = output(1, 200 * r.piece);
    const bytes hashed = output(0, 200 * 32);
    bytes expected(200 * 32);
    ASSERT_TRUE(zuv::sha256_messages_reference(noise.data(), r.piece, 200, expected.data()));
    EXPECT_EQ(hashed, expected);

    const size_t samples = 40000;
    const bytes words = output(2, 2 * samples);
    std::vector<uint8_t> low_bits(samples);
    for (size_t i = 0; i < samples; ++i) low_bits[i] = static_cast<uint8_t>(words[2 * i] & ((1u << r.n) - 1));
    const auto symbols = symbols_of(output(1, samples * r.n / 8), r.n);
    low_bits.resize(symbols.size());
    EXPECT_EQ(low_bits, symbols);
  }
}

// Whatever the device withholds is whole samples, so raw noise stays aligned on symbols for every
// width: unpacked into n-bit symbols it is the low bits of the raw samples under the same seed,
// after the start-up's blocks and after the blocks withheld when a fault starts mid-stream. Blocks
// of 448 bytes split samples of 3, 5 and 6 bits, blocks of 457 bytes those of 7 bits too. The
// fault forces the lowest code bit to 1 in 75n of 1000 samples, which moves a block's ones by
// about 134 whatever n is, so that the bit count fails about one block in three.
TEST(noise_pipeline, raw_noise_unpacks_into_the_low_bits_of_the_raw_samples_for_every_width) {
  constexpr size_t samples = 80000;  // whole bytes of raw noise for every n
  for (const uint16_t block_size : {448, 457}) {
    for (unsigned n = 1; n <= 8; ++n) {
      for (const bool fault : {false, true}) {
        const std::string settings =
            fault ? "seed=31,fault_at=30000,bias=" + std::to_string(75 * n) : std::string("seed=31");
        SCOPED_TRACE("block_size=" + std::to_string(block_size) + " n=" + std::to_string(n) + " " + settings);
        zuv_config config = default_config();
        config.n_lsbits = static_cast<uint8_t>(n);
        config.block_size = block_size;
        config.postprocess = 1;
        auto noise = pipeline_for(settings, config);
        const auto symbols = symbols_of(read_all(*noise, samples * n / 8), n);
        config.postprocess = 2;
        const bytes words = read_all(*pipeline_for(settings, config), 2 * samples);
        std::vector<uint8_t> low_bits(samples);
        for (size_t i = 0; i < samples; ++i)
          low_bits[i] = static_cast<uint8_t>(words[2 * i] & ((1u << n) - 1));
        EXPECT_EQ(symbols, low_bits);
        // The fault made the device withhold blocks between delivered ones.
        if (fault) EXPECT_GE(noise->counters().bit_count, 3u);
      }
    }
  }
}

// Withholding removes failing blocks: with it no run of a repetition cutoff's length reaches the
// host; without it about one per 2^20 symbols does.
TEST(noise_pipeline, withheld_blocks_never_reach_the_host) {
  for (const int go_on : {0, 1}) {
    SCOPED_TRACE(go_on ? "generate on error" : "withhold");
    zuv_config config = default_config();
    config.postprocess = 1;
    config.generate_on_error = static_cast<uint8_t>(go_on);
    auto pipeline = pipeline_for("seed=21", config);
    const auto symbols = symbols_of(read_all(*pipeline, size_t{16} << 20), 4);
    size_t runs = 0, run = 1;
    for (size_t i = 1; i < symbols.size(); ++i) {
      run = symbols[i] == symbols[i - 1] ? run + 1 : 1;
      if (run == 6) ++runs;
    }
    if (go_on) {
      EXPECT_GE(runs, 10u);
      EXPECT_LE(runs, 60u);
    } else {
      EXPECT_EQ(runs, 0u);
    }
  }
}

TEST(noise_pipeline, each_fault_shows_as_the_physics_says) {
  struct row {
    const char* settings;
    bool error;
    zuv::voltage_fault voltage;
    double level;   // < 0: not checked
    int mean_code;  // < 0: not checked
  };
  const row rows[] = {
      {"voltage=undefined", false, zuv::voltage_fault::undefined, -1, -1},
      {"voltage=low", true, zuv::voltage_fault::low, 100, 64},
      {"voltage=high", true, zuv::voltage_fault::high, 0, 4095},
      {"bias=250", false, zuv::voltage_fault::none, -1, -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.settings);
    zuv_config config = default_config();
    config.postprocess = 1;
    auto pipeline = pipeline_for(std::string("seed=4,") + r.settings, config);
    bytes out(size_t{4} << 20);
    EXPECT_EQ(pipeline->read(out.data(), out.size()), !r.error);
    EXPECT_EQ(pipeline->in_error(), r.error);
    EXPECT_EQ(pipeline->source().voltage(), r.voltage);
    if (r.level >= 0) EXPECT_FLOAT_EQ(pipeline->source().level(), static_cast<float>(r.level));
    if (r.mean_code >= 0) EXPECT_NEAR(pipeline->source().mean_code(), r.mean_code, 2);
  }
}

TEST(noise_pipeline, a_biased_lowest_bit_fails_the_bit_count_in_about_one_block_in_nine) {
  zuv_config config = default_config();
  config.postprocess = 1;
  config.startup_test = 0;
  config.generate_on_error = 1;
  auto pipeline = pipeline_for("seed=8,bias=250", config);
  read_all(*pipeline, size_t{8} << 20);  // 18,724 blocks
  const double share = pipeline->counters().bit_count / 18724.0;
  EXPECT_NEAR(share, 0.117, 0.01);
}

TEST(noise_pipeline, a_drifting_led_moves_the_mean_code_when_nothing_steers_it) {
  zuv_config config = default_config();
  config.postprocess = 1;
  config.auto_calibration = 0;
  config.startup_test = 0;
  config.generate_on_error = 1;
  auto pipeline = pipeline_for("seed=8,led_drift=+50000", config);
  read_all(*pipeline, size_t{8} << 20);  // 2^24 samples: the last interval began 4096 samples earlier
  const double expected = 64 + 1900 * (1 + 0.05 * ((1 << 24) - 4096) / double(1 << 20));
  EXPECT_NEAR(pipeline->source().mean_code(), expected, 4);
}

// The codes the source draws, whichever way it draws them (fast-path symbols with codes given
// them, the exact path from tables of a whole electron count shifted by the rest, or the direct
// distribution where the converter's top is within reach), follow the physics: a chi-square
// against the code distribution worked out here from the Poisson count and the rounded read
// noise, on cells of at least 20 expected codes. The symbols do not depend on whether codes are
// drawn (modes 1 and 2 see the same symbols).
TEST(noise_source, drawn_codes_follow_the_distribution_of_the_physics) {
  struct row {
    unsigned n;
    float level;  // calibration off: mu = 38 * level electrons
  };
  const row rows[] = {{4, 52.21f}, {8, 52.21f}, {8, 0.25f}, {6, 99.0f}, {3, 10.03f}};
  constexpr size_t count = size_t{1} << 21;
  for (const row& r : rows) {
    SCOPED_TRACE("n=" + std::to_string(r.n) + " level=" + std::to_string(r.level));
    const zuv::source_setup setup{r.n, r.level, false, 2048};
    zuv::noise_source with_codes(17, {}), symbols_only(17, {});
    with_codes.restart(setup);
    symbols_only.restart(setup);
    std::vector<uint8_t> symbols(count), alone(count);
    std::vector<uint16_t> codes(count);
    with_codes.generate(symbols.data(), codes.data(), count);
    symbols_only.generate(alone.data(), nullptr, count);
    ASSERT_EQ(symbols, alone);
    std::vector<double> observed(zuv::adc_max_code + 1, 0.0);
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(codes[i] & ((1u << r.n) - 1), symbols[i]) << "sample " << i;
      ASSERT_LE(codes[i], zuv::adc_max_code);
      observed[codes[i]] += 1;
    }
    // The physics: Poisson(mu) electrons, read noise N(0, 2^2) rounded, clamped to the range.
    const double mu = zuv::electrons_per_level * static_cast<double>(r.level);
    std::vector<double> expected(zuv::adc_max_code + 1, 0.0);
    const auto below = [](double x) {
      return 0.5 * std::erfc(-x / (zuv::read_noise_sigma * std::sqrt(2.0)));
    };
    for (int e = std::max(0, static_cast<int>(mu - 12 * std::sqrt(mu) - 20));
         e <= static_cast<int>(mu + 12 * std::sqrt(mu) + 20); ++e) {
      const double electrons = std::exp(e * std::log(mu) - mu - std::lgamma(e + 1.0));
      for (int noise = -16; noise <= 16; ++noise) {
        const int code = std::clamp(static_cast<int>(zuv::pedestal_code) + e + noise, 0, zuv::adc_max_code);
        expected[static_cast<size_t>(code)] += electrons * (below(noise + 0.5) - below(noise - 0.5)) * count;
      }
    }
    double chi_square = 0, pooled_observed = 0, pooled_expected = 0;
    int cells = 0;
    for (size_t c = 0; c < expected.size(); ++c) {
      if (expected[c] < 20) {
        pooled_observed += observed[c];
        pooled_expected += expected[c];
        continue;
      }
      chi_square += (observed[c] - expected[c]) * (observed[c] - expected[c]) / expected[c];
      ++cells;
    }
    if (pooled_expected >= 20) {
      chi_square +=
          (pooled_observed - pooled_expected) * (pooled_observed - pooled_expected) / pooled_expected;
      ++cells;
    }
    ASSERT_GT(cells, 10);
    // Six standard deviations above the mean of a chi-square with cells - 1 degrees of freedom.
    const double freedom = cells - 1;
    EXPECT_LT(chi_square, freedom + 6 * std::sqrt(2 * freedom)) << cells << " cells";
  }
}

// Off the fast path the draws may change from version to version; on it (symbols straight from
// the keystream, n = 1, 2, 4 at the factory settings) a seed replays the same bytes. Digests of
// the first 64 KiB of modes 0 and 1.
TEST(noise_pipeline, a_seed_replays_the_fast_path_bytes) {
  struct row {
    unsigned n;
    uint8_t mode;
    const char* digest;
  };
  const row rows[] = {
      {1, 0, "af0b8ec71b4b9fcd3d9f2f50f8bce21f4477c652ce23d871f9c6b8466c5adb85"},
      {1, 1, "f470b804a9ced6746f094764a8898917ab9db2cb9823a2f5a429af41df5e6b30"},
      {2, 0, "088d47f03912ca21a4ccb46175063f68dd879a8cefee32d8a824453fb02bb429"},
      {2, 1, "156829feb941b9c7bad83ac32ce09ef192faf238dcdc09d16be2b994d0364b6f"},
      {4, 0, "6c5db1d77a4943c0aadcb81ac8587d3081a65a17c38df2faeb0e0026174f2c42"},
      {4, 1, "0b267ccf63c67c000ccd0b2946021a4d5603656f78c8817b3939a13863699dfa"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("n=" + std::to_string(r.n) + " mode " + std::to_string(r.mode));
    zuv_config config = default_config();
    config.n_lsbits = static_cast<uint8_t>(r.n);
    config.postprocess = r.mode;
    auto pipeline = pipeline_for("seed=5", config);
    const bytes out = read_all(*pipeline, 65536);
    uint8_t digest[32];
    ASSERT_TRUE(zuv::sha256_messages_reference(out.data(), out.size(), 1, digest));
    std::string hex;
    for (const uint8_t byte : digest) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
    EXPECT_EQ(hex, r.digest);
  }
}

}  // namespace
