// The system's bytes mixed into a seed source's, and standing in for it when it fails: what is
// handed out, what the draw says, and what the system log hears, against a scripted source and a
// scripted system.
#include "provider/with_system.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using zuv::provider::draw_result;
using zuv::provider::failure;
using zuv::provider::with_system_source;

// A source that gives the bytes 1, 2, 3... or fails, as the test says for each draw.
class scripted_source final : public zuv::provider::seed_source {
 public:
  // Taken from the front by both kinds of draw; entropy_per_byte takes none. Once the queue runs
  // out, draws succeed again.
  std::deque<draw_result> outcomes;  // one per draw; empty: success
  double per_byte = 8;
  double entropy_per_byte(draw_result& result) override {
    result = {};
    return per_byte;
  }
  // The upper size limit is ignored here: a successful draw can exceed it. A failed draw leaves
  // `out` empty.
  draw_result draw_entropy(unsigned bits, size_t min_size, size_t, std::vector<uint8_t>& out) override {
    const draw_result result = next();
    out.clear();
    // Rounds the bytes needed up: 256 bits at 6 a byte is 261 / 6 = 43.5, cut to 43; at 8 it is
    // 263 / 8, cut to 32. A larger min_size wins.
    if (result) out = counting(std::max(min_size, static_cast<size_t>((bits + per_byte - 1) / per_byte)));
    return result;
  }
  draw_result draw_full_entropy(uint8_t* out, size_t size) override {
    const draw_result result = next();
    if (result) std::ranges::copy(counting(size), out);
    return result;
  }
  // The values wrap at a byte: position 255 holds 0 and position 256 holds 1 again.
  static std::vector<uint8_t> counting(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    return bytes;
  }

 private:
  // A default draw_result tests true, so an empty queue means success.
  draw_result next() {
    if (outcomes.empty()) return {};
    draw_result result = outcomes.front();
    outcomes.pop_front();
    return result;
  }
};

// The system's bytes: 0xA0 ^ their position, unless it is made to fail.
bool system_fails = false;
// Fails before it writes to `out`. Otherwise the bytes run 0xA0, 0xA1, 0xA2 and repeat after 256
// positions, so a test can compute them again.
bool scripted_system(uint8_t* out, size_t size, std::string& error) {
  if (system_fails) {
    error = "getrandom: Function not implemented";
    return false;
  }
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(0xA0 ^ i);
  return true;
}
// The expected values come from the same function the mixer calls, so this holds them only while
// system_fails is false.
std::vector<uint8_t> system_bytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  std::string error;
  scripted_system(bytes.data(), size, error);
  return bytes;
}

// Global, as system_fails is, because the plain functions handed to the mixer have no access to
// the fixture. SetUp must therefore reset both, or one test's state would leak into the next.
std::vector<std::string> logged;
void record_log(const std::string& text) { logged.push_back(text); }

class with_system_test : public testing::Test {
 protected:
  void SetUp() override {
    logged.clear();
    system_fails = false;
    // The raw pointer is taken before ownership moves into the mixer; afterwards `owned` is null
    // and the test could no longer script the source.
    auto owned = std::make_unique<scripted_source>();
    source = owned.get();
    mixed = std::make_unique<with_system_source>(std::move(owned), "the QRNG share /run/zuv/share",
                                                 scripted_system, record_log);
  }
  // Not owned: it points into `mixed` and is valid as long as that lives.
  scripted_source* source = nullptr;
  std::unique_ptr<with_system_source> mixed;
};

// The result has the size of `a`, so `b` must be at least as long.
std::vector<uint8_t> xor_of(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> x(a.size());
  for (size_t i = 0; i < a.size(); ++i) x[i] = a[i] ^ b[i];
  return x;
}

TEST_F(with_system_test, each_seed_is_the_sources_bytes_xor_as_many_of_the_systems) {
  source->per_byte = 6;
  std::vector<uint8_t> seed;
  const draw_result result = mixed->draw_entropy(256, 32, 1000, seed);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result.system_alone);
  // The source's 43 bytes at 6 bits each decide the size.
  EXPECT_EQ(seed, xor_of(scripted_source::counting(43), system_bytes(43)));
  // 300 bytes go past position 255, where both scripted patterns wrap.
  std::vector<uint8_t> generated(300);
  ASSERT_TRUE(mixed->draw_full_entropy(generated.data(), generated.size()));
  EXPECT_EQ(generated, xor_of(scripted_source::counting(300), system_bytes(300)));
  EXPECT_TRUE(logged.empty());
  draw_result strength;
  // The mixed bytes count 8 bits each although the source is set to 6.
  EXPECT_EQ(mixed->entropy_per_byte(strength), 8);
}

TEST_F(with_system_test, a_source_that_fails_leaves_the_systems_bytes_alone_and_says_why) {
  source->per_byte = 6;
  const draw_result unreachable{failure::share_unreachable,
                                "connecting to /run/zuv/share: Connection refused"};
  // One failure for the draw_entropy call and one for the draw_full_entropy call below.
  source->outcomes = {unreachable, unreachable};
  std::vector<uint8_t> seed;
  const draw_result result = mixed->draw_entropy(256, 48, 1000, seed);
  // The result tests true while it still carries the source's failure kind and detail. A caller
  // must look at system_alone to tell this success from an ordinary one.
  ASSERT_TRUE(result);
  EXPECT_TRUE(result.system_alone);
  EXPECT_EQ(result.kind, unreachable.kind);
  EXPECT_EQ(result.detail, unreachable.detail);
  // 256 bits need 32 bytes at 8 bits each, so the minimum of 48 decides the size.
  EXPECT_EQ(seed, system_bytes(48));
  std::vector<uint8_t> generated(100);
  const draw_result generator = mixed->draw_full_entropy(generated.data(), generated.size());
  ASSERT_TRUE(generator);
  EXPECT_TRUE(generator.system_alone);
  EXPECT_EQ(generated, system_bytes(100));
  // Alone, the system's bytes count 8 bits each: a request that fits no size fails.
  source->outcomes = {unreachable};
  // 512 bits at 8 a byte need 64 bytes, more than the 48 allowed. The draw then reports
  // not_credited instead of the source's own failure.
  const draw_result unfit = mixed->draw_entropy(512, 32, 48, seed);
  EXPECT_FALSE(unfit);
  EXPECT_EQ(unfit.kind, failure::not_credited);
}

TEST_F(with_system_test, the_log_hears_of_each_change_of_state_once) {
  const draw_result lost{failure::share_lost, "/run/zuv/share closed the connection after 0 of 32 bytes"};
  const draw_result timeout{failure::share_timeout, "/run/zuv/share did not answer within the timeout"};
  // In order: a success, three failures in a row of two kinds, two successes, and a failure again.
  source->outcomes = {{}, lost, timeout, lost, {}, {}, timeout};
  std::vector<uint8_t> seed;
  std::vector<size_t> lines_after;
  for (int draw = 0; draw < 7; ++draw) {
    ASSERT_TRUE(mixed->draw_entropy(256, 32, 1000, seed));
    lines_after.push_back(logged.size());
  }
  // The first failure logs a line; the next two add none, even though the kind changes. The first
  // success after them logs the return, the second is silent, and the last failure starts a new
  // outage with a third line.
  EXPECT_EQ(lines_after, (std::vector<size_t>{0, 1, 1, 1, 2, 2, 3}));
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_NE(logged[0].find("the QRNG share /run/zuv/share failed (" + lost.detail +
                           "); seeding from the operating system alone until it is back"),
            std::string::npos)
      << logged[0];
  EXPECT_NE(logged[1].find("the QRNG share /run/zuv/share is back"), std::string::npos) << logged[1];
  EXPECT_NE(logged[2].find(timeout.detail), std::string::npos) << logged[2];
}

TEST_F(with_system_test, without_the_systems_bytes_nothing_is_handed_out) {
  system_fails = true;
  for (const bool source_fails : {false, true}) {
    SCOPED_TRACE(source_fails);
    // In the first round the queue is empty and the source succeeds, yet its bytes alone must not
    // be handed out. In the second both sides fail.
    if (source_fails) source->outcomes = {{failure::lost, "reading failed, result -5"}};
    std::vector<uint8_t> seed;
    const draw_result result = mixed->draw_entropy(256, 32, 1000, seed);
    EXPECT_FALSE(result);
    // The system's failure is the one reported, also when the source failed with a kind of its
    // own.
    EXPECT_EQ(result.kind, failure::system);
    EXPECT_NE(result.detail.find("getrandom: Function not implemented"), std::string::npos) << result.detail;
    EXPECT_TRUE(seed.empty());
  }
}

TEST(system_bytes, getrandom_fills_what_is_asked_with_bytes_that_differ_each_time) {
  // Both buffers start as zeros, so a part left unwritten would show in the check of the tail
  // below.
  std::vector<uint8_t> first(70000, 0), second(70000, 0);
  std::string error;
  ASSERT_TRUE(zuv::provider::read_system_bytes(first.data(), first.size(), error)) << error;
  ASSERT_TRUE(zuv::provider::read_system_bytes(second.data(), second.size(), error)) << error;
  EXPECT_NE(first, second);
  // The last bytes are written too: 70000 zeros at the end would be one chance in 2^(8*16).
  EXPECT_NE(std::vector<uint8_t>(first.end() - 16, first.end()), std::vector<uint8_t>(16, 0));
}

}  // namespace
