#include "health/host_tests.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "health/device_history.h"
#include "health/device_watch.h"

namespace {

using zuv::health::device_history;
using zuv::health::device_watch;
using zuv::health::host_tests;
using zuv::health::state;

// Bytes of a fixed-seed generator: the same every run, with the statistics of a healthy source.
std::vector<uint8_t> healthy_bytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator() >> 24);
  return bytes;
}

std::vector<uint8_t> repeated(const std::string& word, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(word[i % word.size()]);
  return bytes;
}

TEST(host_tests, cutoffs_hold_the_false_alarm_rate_for_the_credited_entropy) {
  // Worked out independently: the repetition cutoff is 1 + ceil(40 / H); the proportion cutoff the
  // smallest C with P(1 + Binomial(511, 2^-H) >= C) <= 2^-40.
  const struct {
    double bits;
    uint32_t repetition, proportion;
  } cases[] = {{8, 6, 20}, {6.5, 8, 31}, {4, 11, 79}, {1, 41, 337}, {13, 5, 8}, {0.5, 81, 432}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const auto cutoffs = zuv::health::host_cutoffs_for(c.bits);
    EXPECT_EQ(cutoffs.repetition, c.repetition);
    EXPECT_EQ(cutoffs.proportion, c.proportion);
  }
}

TEST(host_tests, catch_a_stuck_or_repeating_source_and_pass_a_healthy_one) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool repetition, proportion;
  } cases[] = {
      {"healthy", healthy_bytes(1 << 20, 7), false, false},
      {"constant", repeated("A", 4096), true, true},
      {"an 8-byte word", repeated("ATTACKER", 4096), false, true},
      {"8 distinct bytes", repeated("01234567", 4096), false, true},
      {"a counter", [] {
         std::vector<uint8_t> bytes(4096);
         for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
         return bytes;
       }(),
       false, false},  // what these tests cannot see: it looks random to them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_tests tests;
    const auto found = tests.run(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(found.repetition > 0, c.repetition) << found.repetition;
    EXPECT_EQ(found.proportion > 0, c.proportion) << found.proportion;
  }
}

TEST(host_tests, pieces_of_any_size_count_as_one_symbol_at_a_time_does) {
  // Healthy bytes with runs around the cutoff (some right after another) and windows whose first
  // byte occurs about as often as the cutoff allows planted in them, fed in pieces of random sizes,
  // bulk and one by one.
  std::vector<uint8_t> bytes = healthy_bytes(400000, 3);
  std::mt19937 generator(11);
  for (size_t window = 0; window + 1 < bytes.size() / 512; window += 2) {
    const size_t start = window * 512;
    const uint32_t matches = 17 + generator() % 6;  // the cutoff is 20
    for (uint32_t m = 0; m < matches; ++m) bytes[start + 1 + generator() % 511] = bytes[start];
  }
  // Runs that cross into a window by a byte or a few, of every length around the cutoff.
  for (size_t window = 1; window + 1 < bytes.size() / 512; window += 2) {
    const size_t before = 1 + generator() % 7, length = before + 1 + generator() % 3;
    const size_t start = window * 512 - before;
    for (size_t i = 1; i < length; ++i) bytes[start + i] = bytes[start];
  }
  for (int plant = 0; plant < 2000; ++plant) {
    size_t at = generator() % (bytes.size() - 40);
    for (int run = 0; run < 3; ++run) {  // up to three runs back to back
      const size_t length = 2 + generator() % 8;  // 2 to 9 equal bytes at a cutoff of 6
      for (size_t i = 1; i < length; ++i) bytes[at + i] = bytes[at];
      at += length;
    }
  }
  for (unsigned path = 0; path < zuv::health::host_scan_paths(); ++path) {
    SCOPED_TRACE(path);
    zuv::health::use_host_scan_path(path);
    host_tests bulk, single;
    zuv::health::host_failures a, b;
    for (size_t at = 0; at < bytes.size();) {
      const size_t piece = std::min<size_t>(bytes.size() - at, generator() % 3000);
      const auto x = bulk.run(bytes.data() + at, piece);
      const auto y = single.run_one_by_one(bytes.data() + at, piece);
      a.repetition += x.repetition;
      a.proportion += x.proportion;
      b.repetition += y.repetition;
      b.proportion += y.proportion;
      at += piece;
    }
    EXPECT_EQ(a.repetition, b.repetition);
    EXPECT_EQ(a.proportion, b.proportion);
    EXPECT_GT(b.repetition, 0u);
    EXPECT_GT(b.proportion, 0u);
  }
  zuv::health::use_host_scan_path(zuv::health::host_scan_paths() - 1);
}

TEST(host_tests, raw_samples_are_judged_as_whole_words) {
  // 16-bit samples near 2048: the upper byte is nearly constant, which bytes as symbols would call
  // a failing proportion; as samples of 6.5 bits each they pass. A stuck sample still fails.
  std::mt19937 generator(5);
  std::normal_distribution<double> code(2048, 45);
  std::vector<uint8_t> samples;
  for (int i = 0; i < 100000; ++i) {
    const auto value = static_cast<uint16_t>(code(generator));
    samples.push_back(static_cast<uint8_t>(value));
    samples.push_back(static_cast<uint8_t>(value >> 8));
  }
  zuv_config raw{};
  raw.postprocess = 2;
  raw.n_lsbits = 8;
  host_tests as_samples(zuv::health::host_symbols(raw, 0));
  EXPECT_EQ(as_samples.view().bytes, 2u);
  EXPECT_EQ(as_samples.run(samples.data(), samples.size()).total(), 0u);
  host_tests as_bytes({1, 3.25});
  EXPECT_GT(as_bytes.run(samples.data(), samples.size()).proportion, 0u);
  const std::vector<uint8_t> stuck = repeated(std::string("\x00\x08", 2), 64);
  EXPECT_GT(as_samples.run(stuck.data(), stuck.size()).repetition, 0u);
}

TEST(device_history, keeps_the_last_span_of_bytes_and_no_older_than_its_age) {
  device_history history;
  const auto t0 = device_history::clock::now();
  EXPECT_EQ(history.evidence_missing(48, t0), zuv::health::history_evidence - 48);
  history.add(zuv::health::history_evidence, {1, 0, 0}, t0);
  EXPECT_EQ(history.evidence_missing(48, t0), 0u);
  // More than the span in small reads: the oldest pieces go, and the failures with them.
  for (int i = 0; i < 200; ++i) history.add(64 << 10, {0, 0, 1}, t0 + std::chrono::seconds(1));
  EXPECT_GE(history.bytes(), zuv::health::history_span);
  EXPECT_LT(history.bytes(), zuv::health::history_span + (256 << 10));
  EXPECT_EQ(history.failures().repetition_count, 0u);
  EXPECT_GT(history.failures().bit_count, 0u);
  // Past its age it holds nothing, and a judgement needs the evidence again.
  const auto later = t0 + zuv::health::history_age + std::chrono::seconds(2);
  EXPECT_EQ(history.evidence_missing(0, later), zuv::health::history_evidence);
  EXPECT_EQ(history.bytes(), 0u);
}

zuv_statistics counted(uint64_t generated, int32_t bit_count) {
  zuv_statistics statistics{};
  statistics.generated_bytes = generated;
  statistics.bitcount_failures = bit_count;
  return statistics;
}

TEST(device_watch, a_small_read_is_judged_with_the_devices_recent_history) {
  zuv_config factory{};
  factory.n_lsbits = 4;
  factory.hash_input_size = 64;
  zuv_status healthy{};
  healthy.initialized = 1;
  const std::vector<uint8_t> seed = healthy_bytes(48, 1);
  const std::vector<uint8_t> evidence = healthy_bytes((64 << 10) - 48, 2);
  const auto now = device_watch::clock::now();

  // A source failing 40 times in 64 KiB (a healthy one: about one) passes a draw of 48 bytes on
  // its own, and fails it once the evidence is in the history.
  device_watch watch;
  watch.configure(factory, 8);
  EXPECT_EQ(watch.evidence_missing(48, now), (64u << 10) - 48);
  auto verdict = watch.judge(counted(0, 0), counted(48, 0), healthy, seed.data(), seed.size(), now);
  EXPECT_EQ(verdict.verdict, state::healthy) << verdict.reason;
  verdict = watch.judge(counted(48, 0), counted(48 + evidence.size(), 40), healthy, evidence.data(),
                        evidence.size(), now);
  EXPECT_EQ(verdict.verdict, state::unhealthy);
  EXPECT_NE(verdict.reason.find("over the device's last"), std::string::npos) << verdict.reason;
  // Enough history now; a draw of 48 bytes still reads to the end of the host's window, so that no
  // window of their tests spans bytes already handed on.
  EXPECT_EQ(watch.evidence_missing(48, now), 512u - 48);
  verdict = watch.judge(counted(70000, 40), counted(70048, 40), healthy, seed.data(), seed.size(), now);
  EXPECT_EQ(verdict.verdict, state::unhealthy) << "the next small draw";

  // The device counts fewer bytes than before: powered up or replaced; its past is forgotten.
  verdict = watch.judge(counted(0, 0), counted(48, 0), healthy, seed.data(), seed.size(), now);
  EXPECT_EQ(verdict.verdict, state::healthy) << verdict.reason;
  EXPECT_EQ(watch.history().bytes(), 48u);

  // The host's tests fail a fake whatever the device's counters say.
  const std::vector<uint8_t> fake = repeated("ATTACKER", 4096);
  verdict = watch.judge(counted(48, 0), counted(48 + 4096, 0), healthy, fake.data(), fake.size(), now);
  EXPECT_EQ(verdict.verdict, state::unhealthy);
  EXPECT_NE(verdict.reason.find("the host's tests failed"), std::string::npos) << verdict.reason;
  EXPECT_GT(watch.last_host_failures().proportion, 0u);

  // Another configuration starts afresh.
  zuv_config raw_noise = factory;
  raw_noise.postprocess = 1;
  watch.configure(raw_noise, 8);
  EXPECT_EQ(watch.history().bytes(), 0u);
}

}  // namespace
