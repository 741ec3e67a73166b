// Where the bytes that several readers got lie in the stream they were all served from: each
// reader's bytes, in order, are split into the longest pieces that occur in the stream, so that a
// test can tell whether any byte went to two readers (overlaps) and what went to none (gaps).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zuv::testing {

struct tiling {
  std::vector<std::pair<size_t, size_t>> pieces;  ///< [begin, end) in the stream, sorted
  size_t unplaced = 0;                            ///< bytes found nowhere in the stream
  size_t overlap = 0;                             ///< bytes in more than one piece
  size_t end = 0;                                 ///< the end of the last piece
  size_t gaps = 0;                                ///< bytes before `end` in no piece
};

/// Places each reader's bytes in `stream`, a random stream (so that 8 bytes tell their place).
inline tiling tile(const std::string& stream, const std::vector<std::string>& readers) {
  std::unordered_map<uint64_t, size_t> where;
  where.reserve(stream.size());
  for (size_t p = 0; p + 8 <= stream.size(); ++p) {
    uint64_t key;
    std::memcpy(&key, stream.data() + p, 8);
    where.emplace(key, p);
  }
  tiling t;
  for (const std::string& got : readers) {
    size_t next = std::string::npos;  // where the last piece ended
    for (size_t i = 0; i < got.size();) {
      size_t p = std::string::npos;
      if (next != std::string::npos && next < stream.size() && stream[next] == got[i]) p = next;
      if (p == std::string::npos && i + 8 <= got.size()) {
        uint64_t key;
        std::memcpy(&key, got.data() + i, 8);
        const auto found = where.find(key);
        if (found != where.end()) p = found->second;
      }
      if (p == std::string::npos) {
        const size_t at = stream.find(got.substr(i, std::min<size_t>(got.size() - i, 8)));
        if (at == std::string::npos) {
          ++t.unplaced;
          ++i;
          continue;
        }
        p = at;
      }
      size_t k = 0;
      while (i + k < got.size() && p + k < stream.size() && got[i + k] == stream[p + k]) ++k;
      t.pieces.emplace_back(p, p + k);
      next = p + k;
      i += k;
    }
  }
  std::sort(t.pieces.begin(), t.pieces.end());
  size_t covered = 0;
  for (const auto& [begin, end] : t.pieces) {
    if (begin < covered) t.overlap += std::min(covered, end) - begin;
    if (begin > covered) t.gaps += begin - covered;
    covered = std::max(covered, end);
  }
  t.end = covered;
  return t;
}

}  // namespace zuv::testing
