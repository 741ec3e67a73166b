// The emulated device's crypto interface, against published vectors and vectors made without it
// (with the openssl command), so that both implementations (OpenSSL, and CNG on Windows) are held
// to the same bytes.
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/key_stream.h"
#include "crypto/random_source.h"
#include "crypto/sha256_hash.h"
#include "tests/unit/hex.h"

namespace {

using bytes = std::vector<uint8_t>;

const uint8_t* text_bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// FIPS 180-4 examples and the NIST SHA-256 test vectors.
constexpr char digest_of_abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char message_448[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr char digest_of_448[] = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
constexpr char digest_of_nothing[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char digest_of_million_a[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

std::string digest_hex(const zuv::crypto::sha256& hash) {
  uint8_t digest[32] = {};
  EXPECT_TRUE(hash.digest(digest));
  return hex(digest, sizeof digest);
}

TEST(crypto_sha256, known_digests) {
  zuv::crypto::sha256 hash;
  EXPECT_EQ(digest_hex(hash), digest_of_nothing);
  ASSERT_TRUE(hash.update(text_bytes("abc"), 3));
  EXPECT_EQ(digest_hex(hash), digest_of_abc);
  ASSERT_TRUE(hash.init());
  ASSERT_TRUE(hash.update(text_bytes(message_448), std::strlen(message_448)));
  EXPECT_EQ(digest_hex(hash), digest_of_448);

  // A million 'a' in updates of a size that divides neither the block nor the million.
  ASSERT_TRUE(hash.init());
  const std::string piece(999, 'a');
  for (size_t done = 0; done < 1000000; done += piece.size()) {
    ASSERT_TRUE(hash.update(text_bytes(piece.data()), std::min(piece.size(), 1000000 - done)));
  }
  EXPECT_EQ(digest_hex(hash), digest_of_million_a);
}

TEST(crypto_sha256, the_hash_goes_on_after_a_digest) {
  zuv::sha256_hash hash;
  ASSERT_TRUE(hash.update(text_bytes("ab"), 2));
  uint8_t first[32] = {};
  ASSERT_TRUE(hash.digest(first));
  EXPECT_EQ(digest_hex(hash), hex(first, sizeof first));  // a digest changes nothing
  ASSERT_TRUE(hash.update(text_bytes("c"), 1));
  EXPECT_EQ(digest_hex(hash), digest_of_abc);
}

TEST(crypto_sha256, consecutive_messages) {
  const std::string in = std::string("abc") + "abc" + "abc";
  bytes out(3 * 32);
  ASSERT_TRUE(zuv::crypto::sha256_messages(text_bytes(in.data()), 3, 3, out.data()));
  EXPECT_EQ(hex(out), std::string(digest_of_abc) + digest_of_abc + digest_of_abc);
  ASSERT_TRUE(zuv::crypto::sha256_messages(text_bytes(message_448), 56, 1, out.data()));
  EXPECT_EQ(hex(out.data(), 32), digest_of_448);
  EXPECT_TRUE(zuv::crypto::sha256_messages(nullptr, 3, 0, nullptr));
}

// The keystream from `counter`, read in pieces of the sizes given.
bytes keystream(const std::string& key, const std::string& counter, std::vector<size_t> pieces) {
  const bytes key_bytes = from_hex(key);
  const bytes counter_bytes = from_hex(counter);
  zuv::crypto::aes128_ctr cipher(key_bytes.data(), counter_bytes.data());
  bytes out;
  for (const size_t size : pieces) {
    const size_t at = out.size();
    out.resize(at + size);
    cipher.generate(out.data() + at, size);
  }
  return out;
}

TEST(crypto_aes128_ctr, nist_sp_800_38a_f_5_1) {
  const std::string key = "2b7e151628aed2a6abf7158809cf4f3c";
  const std::string counter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  const bytes plaintext = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string ciphertext =
      "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
      "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";
  for (const std::vector<size_t>& pieces : {std::vector<size_t>{64}, {1, 15, 17, 31}, {0, 16, 3, 45}}) {
    bytes encrypted = keystream(key, counter, pieces);
    for (size_t i = 0; i < encrypted.size(); ++i) encrypted[i] ^= plaintext[i];
    EXPECT_EQ(hex(encrypted), ciphertext);
  }
}

TEST(crypto_aes128_ctr, the_counter_is_one_128_bit_number) {
  // The AES-128 encryptions (ECB) of the blocks ff..fe, ff..ff, 00..00 and 00..01 under the F.5.1
  // key, by the openssl command: the carry runs through all 16 bytes, and 2^128 wraps to zero.
  EXPECT_EQ(
      hex(keystream("2b7e151628aed2a6abf7158809cf4f3c", "fffffffffffffffffffffffffffffffe", {7, 50, 7})),
      "d1b714b6fbf5fff1289aee2a4c4eeda38af2860142f786f409307c1a3f7eaaac"
      "7df76b0c1ab899b33e42f047b91b546f57127d4034b1bebfaef466b9c7726fc6");
}

TEST(crypto_aes128_ctr, pieces_of_any_size_give_one_stream) {
  const std::string key = "000102030405060708090a0b0c0d0e0f";
  const std::string zero(32, '0');
  const bytes whole = keystream(key, zero, {300000});
  EXPECT_EQ(keystream(key, zero, {1, 16, 65537, 7, 100000, 5, 134434}), whole);
  EXPECT_EQ(keystream(key, zero, {65536, 15, 65536 + 17, 168896}), whole);
}

TEST(crypto_key_stream, is_aes_128_ctr_keyed_by_sha256_of_the_seed_and_stream) {
  // Seed 1, stream 0: the key a536aa3cede6ea3c1f3e0357c3c60e0f is the start of the SHA-256 of
  // 01 00 00 00 00 00 00 00 00, and the keystream from counter zero is by the openssl command.
  zuv::key_stream stream(1, 0);
  bytes out(48);
  stream.take_bytes(out.data(), out.size());
  EXPECT_EQ(hex(out),
            "2130097fd25a8ff451747621f95f10fd0e3e7f8045612c72e02438d830f96ea1"
            "efe38356b617822315c7d477bae1169b");

  // Any seed and stream: the same as the primitives put together.
  const uint64_t seed = 0x0123456789abcdef;
  const uint8_t material[9] = {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01, 7};
  zuv::crypto::sha256 hash;
  ASSERT_TRUE(hash.update(material, sizeof material));
  uint8_t digest[32] = {};
  ASSERT_TRUE(hash.digest(digest));
  zuv::crypto::aes128_ctr cipher(digest);
  bytes expected(100000);
  cipher.generate(expected.data(), expected.size());
  zuv::key_stream other(seed, 7);
  bytes actual(expected.size());
  other.take_bytes(actual.data(), actual.size());
  EXPECT_EQ(actual, expected);
}

TEST(crypto_random, bytes_are_not_constant_and_differ_between_calls) {
  bytes first(64);
  bytes second(64);
  ASSERT_TRUE(zuv::crypto::random_bytes(first.data(), first.size()));
  ASSERT_TRUE(zuv::fill_random(second.data(), second.size()));
  EXPECT_NE(first, second);
  EXPECT_NE(first, bytes(64, first[0]));
  EXPECT_NE(second, bytes(64, second[0]));
  EXPECT_TRUE(zuv::crypto::random_bytes(nullptr, 0));
}

}  // namespace
