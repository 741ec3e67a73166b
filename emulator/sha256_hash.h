// The device's hash test: SHA-256 over the bytes accumulated since the last init.
#pragma once

#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

namespace zuv {

class sha256_hash {
 public:
  sha256_hash();
  ~sha256_hash();
  sha256_hash(const sha256_hash&) = delete;
  sha256_hash& operator=(const sha256_hash&) = delete;

  /// Starts a fresh hash.
  bool init();
  /// Adds bytes to the hash.
  bool update(const uint8_t* data, size_t size);
  /// The digest of the bytes added so far; the hash goes on.
  bool digest(uint8_t out[32]) const;

 private:
  ::evp_md_ctx_st* context_;
};

}  // namespace zuv
