// Where the bytes that several readers got lie in the stream they were all served from, so that a
// test can tell whether any byte went to two readers (overlaps) and what went to none (gaps).
//
// A byte is placed by the 16 bytes around it: every run of 16 bytes that a reader got in one piece
// (an answer, or what a sink wrote) is found in the random stream, where 16 bytes tell one place;
// so where two of a reader's pieces meet, no byte is taken for the next one's by chance. Runs of
// fewer than 16 bytes between two places are placed next to them, or found where they occur.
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

/// Places the `pieces` that readers got (each piece contiguous as served, but possibly spanning a
/// gap of the stream) in `stream`, a random stream.
inline tiling tile(const std::string& stream, const std::vector<std::string>& pieces) {
  constexpr size_t w = 16;
  auto key_at = [](const char* p) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    return a * 0x9e3779b97f4a7c15ull ^ b;
  };
  std::unordered_multimap<uint64_t, size_t> where;
  where.reserve(stream.size());
  for (size_t p = 0; p + w <= stream.size(); ++p) where.emplace(key_at(stream.data() + p), p);
  auto find_window = [&](const char* bytes) -> size_t {
    const auto [first, last] = where.equal_range(key_at(bytes));
    for (auto it = first; it != last; ++it)
      if (std::memcmp(stream.data() + it->second, bytes, w) == 0) return it->second;
    return std::string::npos;
  };
  tiling t;
  for (const std::string& got : pieces) {
    // Each byte's place, where a window of 16 bytes of this piece holds it.
    std::vector<size_t> place(got.size(), std::string::npos);
    for (size_t i = 0; i + w <= got.size(); ++i) {
      const size_t p = find_window(got.data() + i);
      if (p == std::string::npos) continue;
      for (size_t k = 0; k < w; ++k) place[i + k] = p + k;
    }
    // Short runs between places: after the place before them, before the place after them, or
    // wherever they occur.
    for (size_t i = 0; i < got.size();) {
      if (place[i] != std::string::npos) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < got.size() && place[end] == std::string::npos) ++end;
      const std::string run = got.substr(i, end - i);
      size_t p = std::string::npos;
      if (i > 0 && stream.compare(place[i - 1] + 1, run.size(), run) == 0) p = place[i - 1] + 1;
      if (p == std::string::npos && end < got.size() && place[end] >= run.size() &&
          stream.compare(place[end] - run.size(), run.size(), run) == 0)
        p = place[end] - run.size();
      if (p == std::string::npos) p = stream.find(run);
      if (p == std::string::npos) {
        t.unplaced += run.size();
      } else {
        for (size_t k = 0; k < run.size(); ++k) place[i + k] = p + k;
      }
      i = end;
    }
    for (size_t i = 0; i < got.size(); ++i) {
      if (place[i] == std::string::npos) continue;
      if (i > 0 && place[i - 1] != std::string::npos && place[i] == place[i - 1] + 1) {
        ++t.pieces.back().second;
      } else {
        t.pieces.emplace_back(place[i], place[i] + 1);
      }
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
