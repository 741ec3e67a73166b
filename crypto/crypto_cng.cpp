// The emulated device's cryptography with Windows' CNG (bcrypt). CNG has no counter mode, so the
// keystream is AES-128 in ECB mode over buffers of counter blocks, which gives the same bytes as
// OpenSSL's AES-128-CTR.
#include "crypto/crypto.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <bit>
#include <cstring>
#include <new>

namespace zuv::crypto {

namespace {

// The largest piece one call takes: CNG counts bytes in a ULONG.
constexpr size_t max_call = size_t{1} << 30;

// An algorithm provider, opened on first use by whichever thread comes first and kept for the
// life of the process: it is never closed, so that nothing still hashing or encrypting while the
// process exits finds it gone. Null if it could not be opened.
struct provider {
  BCRYPT_ALG_HANDLE handle = nullptr;

  provider(const wchar_t* algorithm, ULONG flags) {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags))) handle = nullptr;
  }
};

// SHA-256, opened so that it can make reusable hashes (which start again after each digest).
BCRYPT_ALG_HANDLE sha256_provider() {
  static const provider sha256(BCRYPT_SHA256_ALGORITHM, BCRYPT_HASH_REUSABLE_FLAG);
  return sha256.handle;
}

// AES in ECB mode: each 16-byte block encrypted on its own.
BCRYPT_ALG_HANDLE aes_ecb_provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    provider aes(BCRYPT_AES_ALGORITHM, 0);
    static const wchar_t ecb[] = BCRYPT_CHAIN_MODE_ECB;
    if (aes.handle != nullptr && !BCRYPT_SUCCESS(BCryptSetProperty(
                                     aes.handle, BCRYPT_CHAINING_MODE,
                                     reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(ecb)), sizeof ecb, 0))) {
      BCryptCloseAlgorithmProvider(aes.handle, 0);
      aes.handle = nullptr;
    }
    return aes.handle;
  }();
  return handle;
}

// A hash object, destroyed with its owner.
struct hash_handle {
  BCRYPT_HASH_HANDLE hash = nullptr;

  hash_handle() = default;
  hash_handle(const hash_handle&) = delete;
  hash_handle& operator=(const hash_handle&) = delete;
  ~hash_handle() { reset(); }

  void reset() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    hash = nullptr;
  }
};

void store_big_endian(uint8_t* out, uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  std::memcpy(out, &value, sizeof value);
}

PUCHAR input(const uint8_t* data) { return const_cast<PUCHAR>(data); }

bool hash_data(BCRYPT_HASH_HANDLE hash, const uint8_t* data, size_t size) {
  while (size > 0) {
    const size_t part = size < max_call ? size : max_call;
    if (!BCRYPT_SUCCESS(BCryptHashData(hash, input(data), static_cast<ULONG>(part), 0))) return false;
    data += part;
    size -= part;
  }
  return true;
}

}  // namespace

bool random_bytes(uint8_t* out, size_t size) {
  while (size > 0) {
    const size_t part = size < max_call ? size : max_call;
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out, static_cast<ULONG>(part), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    out += part;
    size -= part;
  }
  return true;
}

struct sha256::state : hash_handle {};

sha256::sha256() : state_(new (std::nothrow) state) { init(); }

sha256::~sha256() { delete state_; }

bool sha256::init() {
  if (state_ == nullptr) return false;
  state_->reset();
  const BCRYPT_ALG_HANDLE algorithm = sha256_provider();
  if (algorithm == nullptr ||
      !BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    state_->hash = nullptr;
    return false;
  }
  return true;
}

bool sha256::update(const uint8_t* data, size_t size) {
  return state_ != nullptr && state_->hash != nullptr && hash_data(state_->hash, data, size);
}

bool sha256::digest(uint8_t out[32]) const {
  if (state_ == nullptr || state_->hash == nullptr) return false;
  hash_handle copy;
  return BCRYPT_SUCCESS(BCryptDuplicateHash(state_->hash, &copy.hash, nullptr, 0, 0)) &&
         BCRYPT_SUCCESS(BCryptFinishHash(copy.hash, out, 32, 0));
}

bool sha256_messages(const uint8_t* in, size_t length, size_t count, uint8_t* out) {
  const BCRYPT_ALG_HANDLE algorithm = sha256_provider();
  if (algorithm == nullptr) return false;
  if (count == 0) return true;
  // One reusable hash for all the messages: each digest starts it again.
  hash_handle hash;
  if (!BCRYPT_SUCCESS(
          BCryptCreateHash(algorithm, &hash.hash, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG))) {
    hash.hash = nullptr;
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!hash_data(hash.hash, in + i * length, length) ||
        !BCRYPT_SUCCESS(BCryptFinishHash(hash.hash, out + 32 * i, 32, 0))) {
      return false;
    }
  }
  return true;
}

struct aes128_ctr::state {
  BCRYPT_KEY_HANDLE key = nullptr;
  uint64_t counter_high = 0;  // the next counter block, a big-endian 128-bit number
  uint64_t counter_low = 0;
  uint8_t block[16] = {};  // the keystream block being read
  size_t block_used = 16;  // bytes of `block` already read

  // Writes `blocks` successive counter blocks to `out` and moves the counter past them.
  void write_counters(uint8_t* out, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b, out += 16) {
      store_big_endian(out, counter_high);
      store_big_endian(out + 8, counter_low);
      if (++counter_low == 0) ++counter_high;
    }
  }

  // Replaces `size` bytes (a multiple of 16) of counter blocks at `data` by their encryptions.
  void encrypt(uint8_t* data, size_t size) {
    ULONG written = 0;
    if (!BCRYPT_SUCCESS(BCryptEncrypt(key, data, static_cast<ULONG>(size), nullptr, nullptr, 0, data,
                                      static_cast<ULONG>(size), &written, 0)) ||
        written != size) {
      throw std::bad_alloc();  // the cipher only fails when it cannot get memory
    }
  }
};

aes128_ctr::aes128_ctr(const uint8_t key[16], const uint8_t initial_counter[16]) : state_(new state) {
  if (initial_counter != nullptr) {
    for (int i = 0; i < 8; ++i) {
      state_->counter_high = state_->counter_high << 8 | initial_counter[i];
      state_->counter_low = state_->counter_low << 8 | initial_counter[8 + i];
    }
  }
  const BCRYPT_ALG_HANDLE algorithm = aes_ecb_provider();
  if (algorithm == nullptr ||
      !BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(algorithm, &state_->key, nullptr, 0, input(key), 16, 0))) {
    delete state_;
    throw std::bad_alloc();
  }
}

aes128_ctr::~aes128_ctr() {
  BCryptDestroyKey(state_->key);
  delete state_;
}

void aes128_ctr::generate(uint8_t* out, size_t size) {
  if (size == 0) return;
  // First what is left of the block being read.
  const size_t left = 16 - state_->block_used;
  const size_t first = size < left ? size : left;
  std::memcpy(out, state_->block + state_->block_used, first);
  state_->block_used += first;
  out += first;
  size -= first;
  // Whole blocks straight into `out`: its counter blocks are written there and encrypted in place,
  // a piece that stays in the cache at a time.
  constexpr size_t piece = 64 * 1024;
  while (size >= 16) {
    const size_t bytes = size < piece ? size - size % 16 : piece;
    state_->write_counters(out, bytes / 16);
    state_->encrypt(out, bytes);
    out += bytes;
    size -= bytes;
  }
  // The start of one more block.
  if (size > 0) {
    state_->write_counters(state_->block, 1);
    state_->encrypt(state_->block, 16);
    std::memcpy(out, state_->block, size);
    state_->block_used = size;
  }
}

}  // namespace zuv::crypto
