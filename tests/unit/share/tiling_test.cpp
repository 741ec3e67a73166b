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
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    size_t overlap, gaps, unplaced;
  } cases[] = {
      {"served once", served, 0, 1, 0},
      {"a long piece twice", {served[0], served[1], served[2], at(1000, 1100)}, 100, 1, 0},
      {"a short piece twice", {served[0], served[1], served[2], at(300, 310)}, 0, 1, 10},
      {"a foreign byte", {served[0] + "\x01\x02\x03", served[1]}, 0, 0, 3},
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
