// SHA-256 of many consecutive messages of one length.
//
// Every message has the same length, so everything after its last byte (the 0x80 marker, the zero
// fill and the bit length) is the same for all of them and is laid out once per call. A message is
// then made of three kinds of block:
//   - whole blocks of message bytes, compressed straight from the input;
//   - at most one "tail" block holding the last length % 64 bytes followed by padding: a whole
//     block is read where the tail starts, the bytes past the message masked off and the padding
//     merged in (from a copy of the tail only where that read would run past the input's end);
//   - at most one block of padding alone (when length % 64 is 0 or at least 56). Its message
//     schedule never changes, so it is expanded once, with the round constants already added.
// On x86-64 processors with the SHA extensions two messages are compressed together, so that the
// long latency of one state's rounds is filled by the other's; the crypto library (OpenSSL, or CNG
// on Windows) does the work elsewhere.
#include "crypto/sha256_messages.h"

#include <cstring>

#include "crypto/crypto.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace zuv {

namespace {

#if defined(__x86_64__)

#define ZUV_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define ZUV_SHA_INLINE __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

bool detect_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3_and_sse41 = (ecx & (1u << 9)) != 0 && (ecx & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return ssse3_and_sse41 && (ebx & (1u << 29)) != 0;
}

alignas(16) constexpr uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The SHA instructions keep the state as two registers, {A,B,E,F} and {C,D,G,H} from the most
// significant lane down; these are the initial hash values in that layout, lane 0 first.
alignas(16) constexpr uint32_t initial_abef[4] = {0x9b05688c, 0x510e527f, 0xbb67ae85, 0x6a09e667};
alignas(16) constexpr uint32_t initial_cdgh[4] = {0x5be0cd19, 0x1f83d9ab, 0xa54ff53a, 0x3c6ef372};

ZUV_SHA_INLINE __m128i load_aligned(const uint32_t* words) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(words));
}

ZUV_SHA_INLINE __m128i load_bytes(const uint8_t* bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// Turns the big-endian words of the message into the processor's order, and back for the digest.
ZUV_SHA_INLINE __m128i byte_swap_mask() { return _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL); }

// Four rounds, `wk` holding the next four message words with their round constants added.
ZUV_SHA_INLINE void four_rounds(__m128i& abef, __m128i& cdgh, __m128i wk) {
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// The next four words of the message schedule from the previous sixteen, oldest first.
ZUV_SHA_INLINE __m128i next_words(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  return _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4)), w3);
}

// Compresses one block into each of N states, interleaving their rounds. `w` holds each block's
// first sixteen message words, already in the processor's byte order.
template <int N>
ZUV_SHA_INLINE void compress(__m128i (&abef)[N], __m128i (&cdgh)[N], __m128i (&w)[N][4]) {
  __m128i abef_in[N];
  __m128i cdgh_in[N];
  for (int j = 0; j < N; ++j) {
    abef_in[j] = abef[j];
    cdgh_in[j] = cdgh[j];
  }
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    const __m128i k = load_aligned(round_constants + 4 * g);
    for (int j = 0; j < N; ++j) {
      if (g >= 4) {
        w[j][g & 3] = next_words(w[j][g & 3], w[j][(g + 1) & 3], w[j][(g + 2) & 3], w[j][(g + 3) & 3]);
      }
      four_rounds(abef[j], cdgh[j], _mm_add_epi32(w[j][g & 3], k));
    }
  }
  for (int j = 0; j < N; ++j) {
    abef[j] = _mm_add_epi32(abef[j], abef_in[j]);
    cdgh[j] = _mm_add_epi32(cdgh[j], cdgh_in[j]);
  }
}

// Compresses a block whose schedule (plus round constants) is already expanded into each state.
template <int N>
ZUV_SHA_INLINE void compress_scheduled(__m128i (&abef)[N], __m128i (&cdgh)[N], const __m128i* wk) {
  __m128i abef_in[N];
  __m128i cdgh_in[N];
  for (int j = 0; j < N; ++j) {
    abef_in[j] = abef[j];
    cdgh_in[j] = cdgh[j];
  }
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    const __m128i k = _mm_load_si128(wk + g);
    for (int j = 0; j < N; ++j) four_rounds(abef[j], cdgh[j], k);
  }
  for (int j = 0; j < N; ++j) {
    abef[j] = _mm_add_epi32(abef[j], abef_in[j]);
    cdgh[j] = _mm_add_epi32(cdgh[j], cdgh_in[j]);
  }
}

// Expands a block's whole message schedule and adds the round constants.
ZUV_SHA_TARGET void expand_schedule(const uint8_t* block, __m128i* wk) {
  const __m128i swap = byte_swap_mask();
  __m128i w[16];
  for (int q = 0; q < 4; ++q) w[q] = _mm_shuffle_epi8(load_bytes(block + 16 * q), swap);
  for (int g = 4; g < 16; ++g) w[g] = next_words(w[g - 4], w[g - 3], w[g - 2], w[g - 1]);
  for (int g = 0; g < 16; ++g) wk[g] = _mm_add_epi32(w[g], load_aligned(round_constants + 4 * g));
}

// Writes the state as the 32-byte digest: A..H, each word big-endian.
ZUV_SHA_INLINE void store_digest(__m128i abef, __m128i cdgh, uint8_t* out) {
  const __m128i swap = byte_swap_mask();
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  const __m128i dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  const __m128i hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(dcba, swap));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(hgfe, swap));
}

// What every message of one call shares.
struct message_layout {
  const uint8_t* end = nullptr;  // the end of the input: no read goes past it
  size_t length = 0;
  size_t whole_blocks = 0;     // blocks of message bytes only
  size_t tail_bytes = 0;       // message bytes in the tail block; no tail block when 0
  bool padding_block = false;  // a last block of padding alone, expanded in `padding_schedule`
  __m128i tail_keep[4];        // all ones over the tail bytes of the tail block, zero after them
  __m128i tail_padding[4];     // the tail block's padding, zero over the tail bytes
  __m128i padding_schedule[16];
  alignas(16)
      uint8_t scratch[4][64] = {};  // tails copied from the end of the input, one per message hashed together
};

ZUV_SHA_TARGET void prepare_layout(const uint8_t* in, size_t length, size_t count, message_layout& layout) {
  layout.end = in + length * count;
  layout.length = length;
  layout.whole_blocks = length / 64;
  layout.tail_bytes = length % 64;
  layout.padding_block = layout.tail_bytes == 0 || layout.tail_bytes >= 56;

  // The last one or two blocks, from where the tail block starts: room for the tail bytes, then
  // the marker, the zero fill and the bit length at the very end.
  uint8_t padding[128] = {};
  const size_t padded = layout.tail_bytes >= 56 ? 128 : 64;
  padding[layout.tail_bytes] = 0x80;
  const uint64_t bits = static_cast<uint64_t>(length) * 8;
  for (int i = 0; i < 8; ++i) {
    padding[padded - 1 - static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
  }

  uint8_t keep[64] = {};
  std::memset(keep, 0xff, layout.tail_bytes);
  for (int q = 0; q < 4; ++q) {
    layout.tail_keep[q] = load_bytes(keep + 16 * q);
    layout.tail_padding[q] = load_bytes(padding + 16 * q);
  }
  if (layout.padding_block) expand_schedule(padding + (padded - 64), layout.padding_schedule);
}

// Hashes N consecutive messages starting at `in` together.
template <int N>
ZUV_SHA_INLINE void hash_together(const uint8_t* in, message_layout& layout, uint8_t* out) {
  const __m128i swap = byte_swap_mask();
  __m128i abef[N];
  __m128i cdgh[N];
  __m128i w[N][4];
  for (int j = 0; j < N; ++j) {
    abef[j] = load_aligned(initial_abef);
    cdgh[j] = load_aligned(initial_cdgh);
  }
  for (size_t b = 0; b < layout.whole_blocks; ++b) {
    for (int j = 0; j < N; ++j) {
      const uint8_t* block = in + static_cast<size_t>(j) * layout.length + 64 * b;
      for (int q = 0; q < 4; ++q) w[j][q] = _mm_shuffle_epi8(load_bytes(block + 16 * q), swap);
    }
    compress<N>(abef, cdgh, w);
  }
  if (layout.tail_bytes != 0) {
    for (int j = 0; j < N; ++j) {
      // A whole block is read from where the tail starts, the bytes past it (the next message's)
      // masked off and the padding merged in. Near the end of the input that read would overrun,
      // so the tail is copied out first.
      const uint8_t* tail = in + static_cast<size_t>(j) * layout.length + 64 * layout.whole_blocks;
      if (layout.end - tail < 64) {
        std::memcpy(layout.scratch[j], tail, layout.tail_bytes);
        tail = layout.scratch[j];
      }
      for (int q = 0; q < 4; ++q) {
        const __m128i bytes = _mm_and_si128(load_bytes(tail + 16 * q), layout.tail_keep[q]);
        w[j][q] = _mm_shuffle_epi8(_mm_or_si128(bytes, layout.tail_padding[q]), swap);
      }
    }
    compress<N>(abef, cdgh, w);
  }
  if (layout.padding_block) compress_scheduled<N>(abef, cdgh, layout.padding_schedule);
  for (int j = 0; j < N; ++j) store_digest(abef[j], cdgh[j], out + 32 * j);
}

ZUV_SHA_TARGET void sha256_messages_sha_extensions(const uint8_t* in, size_t length, size_t count,
                                                   uint8_t* out) {
  message_layout layout;
  prepare_layout(in, length, count, layout);
  size_t i = 0;
  // Short messages (one data block) gain from four interleaved states; longer ones lose to the
  // register pressure, so they go two at a time.
  if (length <= 64) {
    for (; i + 4 <= count; i += 4) hash_together<4>(in + i * length, layout, out + 32 * i);
  }
  for (; i + 2 <= count; i += 2) hash_together<2>(in + i * length, layout, out + 32 * i);
  if (i < count) hash_together<1>(in + i * length, layout, out + 32 * i);
}

#endif  // __x86_64__

}  // namespace

bool sha256_messages_use_sha_extensions() {
#if defined(__x86_64__)
  static const bool available = detect_sha_extensions();
  return available;
#else
  return false;
#endif
}

bool sha256_messages(const uint8_t* in, size_t length, size_t count, uint8_t* out) {
#if defined(__x86_64__)
  if (sha256_messages_use_sha_extensions()) {
    sha256_messages_sha_extensions(in, length, count, out);
    return true;
  }
#endif
  return sha256_messages_reference(in, length, count, out);
}

bool sha256_messages_reference(const uint8_t* in, size_t length, size_t count, uint8_t* out) {
  return crypto::sha256_messages(in, length, count, out);
}

}  // namespace zuv
