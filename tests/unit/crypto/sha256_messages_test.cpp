// SHA-256 of consecutive fixed-length messages: the fast path agrees with the crypto library's
// (the reference) at every padding boundary and for odd message counts, and both give the known
// digests.
#include "crypto/sha256_messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/unit/hex.h"

namespace {

using bytes = std::vector<uint8_t>;

TEST(sha256_messages, matches_the_reference_at_every_padding_boundary) {
  std::mt19937 random(5489);
  const size_t lengths[] = {1, 31, 32, 55, 56, 63, 64, 65, 119, 120, 183, 184, 247, 248, 255};
  const size_t counts[] = {1, 2, 3, 7};
  for (const size_t length : lengths) {
    for (const size_t count : counts) {
      SCOPED_TRACE("length " + std::to_string(length) + ", count " + std::to_string(count));
      bytes in(length * count);
      for (uint8_t& b : in) b = static_cast<uint8_t>(random());
      bytes expected(32 * count);
      bytes actual(32 * count);
      ASSERT_TRUE(zuv::sha256_messages_reference(in.data(), length, count, expected.data()));
      ASSERT_TRUE(zuv::sha256_messages(in.data(), length, count, actual.data()));
      EXPECT_EQ(hex(actual), hex(expected));
    }
  }
}

TEST(sha256_messages, known_digests) {
  struct known {
    std::string message;
    const char* digest;
  };
  const known cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(32, '\0'), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925"},
      {std::string(64, '\0'), "f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const known& c : cases) {
    SCOPED_TRACE(c.digest);
    const bytes in(c.message.begin(), c.message.end());
    bytes fast(32);
    bytes oracle(32);
    ASSERT_TRUE(zuv::sha256_messages(in.data(), in.size(), 1, fast.data()));
    ASSERT_TRUE(zuv::sha256_messages_reference(in.data(), in.size(), 1, oracle.data()));
    EXPECT_EQ(hex(fast), c.digest);
    EXPECT_EQ(hex(oracle), c.digest);
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Checked with the compiler's own processor detection, so that a machine with the extensions
// really runs them in the comparison above.
TEST(sha256_messages, uses_sha_extensions_when_the_processor_has_them) {
  __builtin_cpu_init();
  const bool available =
      __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
  EXPECT_EQ(zuv::sha256_messages_use_sha_extensions(), available);
}
#endif

}  // namespace
