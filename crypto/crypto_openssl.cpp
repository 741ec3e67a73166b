// The emulated device's cryptography with OpenSSL.
#include <openssl/evp.h>
#include <openssl/rand.h>
#ifdef __linux__
#include <errno.h>
#include <sys/random.h>
#endif

#include <memory>
#include <new>

#include "crypto/crypto.h"

namespace zuv::crypto {

namespace {

// Fetched once: an implicit fetch on every init costs more than the hash of a short message.
const EVP_MD* openssl_sha256() {
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                  &EVP_MD_free);
  return md.get();
}

const EVP_CIPHER* openssl_aes_128_ctr() {
  static const std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr), &EVP_CIPHER_free);
  return cipher.get();
}

using md_context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The keystream is the encryption of zeros, taken from here a piece at a time.
constexpr size_t zeros_size = 64 * 1024;
const uint8_t zeros[zeros_size] = {};

}  // namespace

bool random_bytes(uint8_t* out, size_t size) {
#ifdef __linux__
  // The kernel's generator, not OpenSSL's: an emulated device opened inside OpenSSL's own seeding
  // (the provider seeding a program's generators from it) must not call back into those
  // generators, whose locks the seeding holds.
  while (size > 0) {
    const ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
#else
  constexpr size_t max_request = size_t{1} << 30;  // RAND_bytes takes an int count
  while (size > 0) {
    const size_t part = size < max_request ? size : max_request;
    if (RAND_bytes(out, static_cast<int>(part)) != 1) return false;
    out += part;
    size -= part;
  }
  return true;
#endif
}

struct sha256::state {
  md_context context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

sha256::sha256() : state_(new (std::nothrow) state) { init(); }

sha256::~sha256() { delete state_; }

bool sha256::init() {
  const EVP_MD* md = openssl_sha256();
  return state_ != nullptr && state_->context != nullptr && md != nullptr &&
         EVP_DigestInit_ex2(state_->context.get(), md, nullptr) == 1;
}

bool sha256::update(const uint8_t* data, size_t size) {
  return state_ != nullptr && state_->context != nullptr &&
         EVP_DigestUpdate(state_->context.get(), data, size) == 1;
}

bool sha256::digest(uint8_t out[32]) const {
  if (state_ == nullptr || state_->context == nullptr) return false;
  const md_context copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned length = 0;
  return copy != nullptr && EVP_MD_CTX_copy_ex(copy.get(), state_->context.get()) == 1 &&
         EVP_DigestFinal_ex(copy.get(), out, &length) == 1 && length == 32;
}

bool sha256_messages(const uint8_t* in, size_t length, size_t count, uint8_t* out) {
  const EVP_MD* md = openssl_sha256();
  if (md == nullptr) return false;
  if (count == 0) return true;
  const md_context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (context == nullptr) return false;
  for (size_t i = 0; i < count; ++i) {
    unsigned written = 0;
    if (EVP_DigestInit_ex2(context.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), in + i * length, length) != 1 ||
        EVP_DigestFinal_ex(context.get(), out + 32 * i, &written) != 1 || written != 32) {
      return false;
    }
  }
  return true;
}

struct aes128_ctr::state {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context{EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free};
};

aes128_ctr::aes128_ctr(const uint8_t key[16], const uint8_t initial_counter[16]) : state_(new state) {
  const uint8_t zero_counter[16] = {};
  const EVP_CIPHER* cipher = openssl_aes_128_ctr();
  if (state_->context == nullptr || cipher == nullptr ||
      EVP_EncryptInit_ex2(state_->context.get(), cipher, key,
                          initial_counter != nullptr ? initial_counter : zero_counter, nullptr) != 1) {
    delete state_;
    throw std::bad_alloc();
  }
}

aes128_ctr::~aes128_ctr() { delete state_; }

void aes128_ctr::generate(uint8_t* out, size_t size) {
  while (size > 0) {
    const size_t part = size < zeros_size ? size : zeros_size;
    int written = 0;
    if (EVP_EncryptUpdate(state_->context.get(), out, &written, zeros, static_cast<int>(part)) != 1 ||
        static_cast<size_t>(written) != part) {
      throw std::bad_alloc();  // the cipher only fails when it cannot get memory
    }
    out += part;
    size -= part;
  }
}

}  // namespace zuv::crypto
