// Where the bytes that several readers got lie in the stream they were all served from, so that a
// test can tell whether any byte went to two readers (overlaps) and what went to none (gaps).
//
// A byte is placed by the 16 bytes around it: every run of 16 bytes that a reader got in one piece
// (an answer, or what a sink wrote) is found in the random stream, where 16 bytes tell one place;
// so where two of a reader's pieces meet, no byte is taken for the next one's by chance. Runs of
// fewer than 16 bytes between two places are placed next to them, or where they occur, but only
// where no byte placed by its window is: a few bytes may match anything by chance. (So a piece of
// one or two bytes served twice may be placed somewhere free by chance and go unseen.) A byte that
// two windows place in two places (a seam where bytes match the other side by chance) is placed as
// a short run.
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
  // First the bytes that a window of 16 bytes of their own piece places: no doubt about them.
  std::vector<std::vector<size_t>> places;
  std::vector<uint8_t> covered(stream.size(), 0);
  for (const std::string& got : pieces) {
    std::vector<size_t>& place = places.emplace_back(got.size(), std::string::npos);
    std::vector<uint8_t> torn(got.size(), 0);
    for (size_t i = 0; i + w <= got.size(); ++i) {
      const size_t p = find_window(got.data() + i);
      if (p == std::string::npos) continue;
      for (size_t k = 0; k < w; ++k) {
        if (place[i + k] != std::string::npos && place[i + k] != p + k) torn[i + k] = 1;
        place[i + k] = p + k;
      }
    }
    // Where a reader's two takes meet, a window across the seam matches when the bytes on one side
    // equal by chance those next to the other take (one seam in 256 for one byte): two windows then
    // place a byte in two places, and it is left to the short runs below, which try its own take's
    // place first.
    for (size_t i = 0; i < got.size(); ++i)
      if (torn[i] != 0) place[i] = std::string::npos;
    for (const size_t p : place)
      if (p != std::string::npos && covered[p] < 255) ++covered[p];
  }
  // Then the short runs between them (a take of a few bytes between two others): where they
  // continue the place before them, end where the place after them begins, or occur at all, but
  // only in a place no other byte took, since a few bytes may occur by chance next to anything.
  auto free_at = [&](size_t p, const std::string& run) {
    if (p == std::string::npos || p + run.size() > stream.size() || stream.compare(p, run.size(), run) != 0)
      return false;
    for (size_t k = 0; k < run.size(); ++k)
      if (covered[p + k] != 0) return false;
    return true;
  };
  // The longest runs go first: a run of eight bytes has one place in the stream, while one of a
  // byte or two, placed first, could take that place by chance and leave the longer run none.
  struct short_run {
    size_t piece, begin, end;
  };
  std::vector<short_run> runs;
  for (size_t n = 0; n < pieces.size(); ++n) {
    for (size_t i = 0; i < pieces[n].size();) {
      size_t end = i;
      while (end < pieces[n].size() && places[n][end] == std::string::npos) ++end;
      if (end > i) runs.push_back({n, i, end});
      i = end + 1;
    }
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const short_run& a, const short_run& b) { return a.end - a.begin > b.end - b.begin; });
  for (const auto& [n, i, end] : runs) {
    const std::string& got = pieces[n];
    std::vector<size_t>& place = places[n];
    const std::string run = got.substr(i, end - i);
    size_t p = std::string::npos;
    if (i > 0 && free_at(place[i - 1] + 1, run)) p = place[i - 1] + 1;
    if (p == std::string::npos && end < got.size() && place[end] >= run.size() &&
        free_at(place[end] - run.size(), run))
      p = place[end] - run.size();
    for (size_t at = stream.find(run); p == std::string::npos && at != std::string::npos;
         at = stream.find(run, at + 1))
      if (free_at(at, run)) p = at;
    if (p == std::string::npos) {
      t.unplaced += run.size();
    } else {
      for (size_t k = 0; k < run.size(); ++k) {
        place[i + k] = p + k;
        ++covered[p + k];
      }
    }
  }
  for (size_t n = 0; n < pieces.size(); ++n) {
    const std::vector<size_t>& place = places[n];
    for (size_t i = 0; i < place.size(); ++i) {
      if (place[i] == std::string::npos) continue;
      if (i > 0 && place[i - 1] != std::string::npos && place[i] == place[i - 1] + 1) {
        ++t.pieces.back().second;
      } else {
        t.pieces.emplace_back(place[i], place[i] + 1);
      }
    }
  }
  std::sort(t.pieces.begin(), t.pieces.end());
  size_t reach = 0;
  for (const auto& [begin, end] : t.pieces) {
    if (begin < reach) t.overlap += std::min(reach, end) - begin;
    if (begin > reach) t.gaps += begin - reach;
    reach = std::max(reach, end);
  }
  t.end = reach;
  return t;
}

}  // namespace zuv::testing
