/*
 * Checks the request parser on a table of byte sequences: how many bytes it uses, which kind it
 * reports and which size.
 */
#include "share/share_protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zuv::share::parse_request;
using zuv::share::request;
using zuv::share::request_kind;

TEST(share_protocol, requests_are_told_from_their_bytes) {
  // A used count of 0 means that more bytes are needed, which differs from an invalid request,
  // where bytes are used up. Sizes come high byte first: 0x02 0x30 gives 48, and 0x20 0x00 0x10
  // 0x00 0x00 gives 1 << 20. Bytes after the request are not counted.
  const struct {
    std::vector<uint8_t> bytes;
    size_t used;
    request_kind kind;
    uint32_t size;
  } cases[] = {
      {{0x00, 0x02}, 1, request_kind::entropy_level, 0},
      {{0x01, 0xff}, 2, request_kind::read_now, 255},
      {{0x02, 0x30, 0x00}, 2, request_kind::read_blocking, 48},
      {{0x02}, 0, request_kind::invalid, 0},  // the size is still to come
      {{0x03, 0x00, 0x08, 0x01, 0xaa}, 1, request_kind::write_entropy, 0},
      {{0x04}, 1, request_kind::process_id, 0},
      {{0x20, 0x00, 0x10, 0x00, 0x00}, 5, request_kind::bulk_read, 1u << 20},
      {{0x20, 0x40, 0x00, 0x00, 0x00}, 5, request_kind::bulk_read, 1u << 30},
      {{0x20, 0x40, 0x00, 0x00, 0x01}, 5, request_kind::invalid, 0},  // over the limit
      {{0x20, 0x00, 0x00, 0x00, 0x00}, 5, request_kind::invalid, 0},
      {{0x20, 0x00, 0x00, 0x01}, 0, request_kind::invalid, 0},
      {{0x21}, 1, request_kind::entropy_per_byte, 0},
      {{0x05}, 1, request_kind::invalid, 0},
      {{'G', 'E', 'T'}, 1, request_kind::invalid, 0},
  };
  for (const auto& c : cases) {
    request r;
    const size_t used = parse_request(c.bytes.data(), c.bytes.size(), r);
    EXPECT_EQ(used, c.used) << "first byte " << int{c.bytes[0]};
    // An incomplete request has no kind or size to compare.
    if (used == 0) continue;
    EXPECT_EQ(r.kind, c.kind) << "first byte " << int{c.bytes[0]};
    // For an invalid request only the kind and the bytes used are fixed.
    if (c.kind != request_kind::invalid) EXPECT_EQ(r.size, c.size) << "first byte " << int{c.bytes[0]};
  }
}

}  // namespace
