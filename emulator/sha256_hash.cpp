/*
 * Keeps one running SHA-256 context that init restarts, update extends and digest reads.
 */
#include "emulator/sha256_hash.h"

#include <openssl/evp.h>

namespace zuv {

sha256_hash::sha256_hash() : context_(EVP_MD_CTX_new()) { init(); }

sha256_hash::~sha256_hash() { EVP_MD_CTX_free(context_); }

bool sha256_hash::init() { return context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1; }

bool sha256_hash::update(const uint8_t* data, size_t size) {
  return context_ != nullptr && EVP_DigestUpdate(context_, data, size) == 1;
}

bool sha256_hash::digest(uint8_t out[32]) const {
  // Finalizing ends a context, so a copy is finalized and the running one can take more bytes.
  // EVP_MD_CTX_free accepts null, so one exit serves every outcome.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned length = 0;
  const bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, context_) == 1 &&
                  EVP_DigestFinal_ex(copy, out, &length) == 1 && length == 32;
  EVP_MD_CTX_free(copy);
  return ok;
}

}  // namespace zuv
