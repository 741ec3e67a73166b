// The tiling that the share's end-to-end tests judge "no byte twice" by: it must see bytes served
// twice, bytes that are no part of the stream, and gaps, also where pieces are a few bytes long.
// (A piece of one or two bytes served twice may match somewhere by chance and go unseen.)
#include "tests/tiling.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(tiling, tells_overlaps_gaps_and_foreign_bytes_apart) {
  std::mt19937 random(5);
  std::string stream(100000, '\0');
  for (char& c : stream) c = static_cast<char>(random());
  const auto at = [&](size_t begin, size_t end) { return stream.substr(begin, end - begin); };
  // Readers' pieces as a server hands them out: long and short, one reader's pieces joined.
  const std::vector<std::string> served = {at(0, 300) + at(310, 313) + at(400, 5000), at(300, 310) + at(313, 400),
                                           at(5000, 5001) + at(5002, 9000)};
  // Where one reader's two takes meet, the last byte of the first may equal by chance the byte just
  // before the second (one seam in 256), or the first byte of the second the byte just after the
  // first: a window across the seam then matches there, while that byte went to another reader.
  const auto equal_byte_after = [&](size_t from, char byte) {
    while (stream[from] != byte) ++from;
    return from;
  };
  const size_t q = equal_byte_after(20000, stream[9299]), r = equal_byte_after(30000, stream[9600]);
  // A take of one byte whose value occurs first in the place of a take of eight.
  const size_t k = equal_byte_after(1000, stream[503]);
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    size_t overlap, gaps, unplaced;
  } cases[] = {
      {"served once", served, 0, 1, 0},
      {"a long piece twice", {served[0], served[1], served[2], at(1000, 1100)}, 100, 1, 0},
      {"a short piece twice", {served[0], served[1], served[2], at(300, 310)}, 0, 1, 10},
      {"a foreign byte", {served[0] + "\x01\x02\x03", served[1]}, 0, 0, 3},
      {"a seam's last byte equals the byte before the next take",
       {at(9000, 9300), at(q - 50, q + 1) + at(9300, 9600)}, 0, 9000 + (q - 50 - 9600), 0},
      {"a seam's first byte equals the byte after the last take",
       {at(9600, 9700), at(9300, 9600) + at(r, r + 100)}, 0, 9300 + (r - 9700), 0},
      {"a take of one byte listed before a take of eight where its value occurs",
       {at(0, 500), at(k, k + 1), at(500, 508), at(508, 1000)}, 0, k - 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const zuv::testing::tiling t = zuv::testing::tile(stream, c.pieces);
    EXPECT_EQ(t.overlap, c.overlap);
    EXPECT_EQ(t.gaps, c.gaps);
    EXPECT_LE(t.unplaced, c.unplaced);
    EXPECT_EQ(t.unplaced > 0, c.unplaced > 0);
  }
}

}  // namespace
