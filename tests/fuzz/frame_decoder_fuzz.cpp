// libFuzzer target for the frame decoder: any bytes, cut into pieces anywhere, must neither crash
// it nor make it hand on a frame that does not check; every frame it hands on re-encodes to a
// wire form that decodes to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/frame.h"

namespace {

struct copied_frame {
  zuv::frame_type type;
  uint8_t op;
  uint16_t sequence;
  std::vector<uint8_t> payload;
};

void check_round_trip(const zuv::frame& f) {
  if (f.length > zuv::max_payload) std::abort();
  std::vector<uint8_t> wire(zuv::max_wire_frame);
  wire.resize(zuv::encode_frame(f.type, f.op, f.sequence, f.payload, f.length, wire.data(), true));
  zuv::frame_decoder again;
  int count = 0;
  again.feed(wire.data(), wire.size(), [&](const zuv::frame& g) {
    ++count;
    if (g.type != f.type || g.op != f.op || g.sequence != f.sequence || g.length != f.length ||
        (f.length > 0 && std::memcmp(g.payload, f.payload, f.length) != 0)) {
      std::abort();
    }
  });
  if (count != 1 || again.dropped() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the piece size, so frames are split across feeds at every boundary.
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  ++data;
  --size;
  zuv::frame_decoder whole, pieces;
  std::vector<copied_frame> from_whole;
  whole.feed(data, size, [&](const zuv::frame& f) {
    check_round_trip(f);
    from_whole.push_back({f.type, f.op, f.sequence, std::vector<uint8_t>(f.payload, f.payload + f.length)});
  });
  // Feeding the same bytes in pieces yields the same frames.
  size_t index = 0;
  for (size_t at = 0; at < size; at += piece) {
    pieces.feed(data + at, size - at < piece ? size - at : piece, [&](const zuv::frame& f) {
      if (index >= from_whole.size()) std::abort();
      const copied_frame& expected = from_whole[index++];
      if (f.type != expected.type || f.op != expected.op || f.sequence != expected.sequence ||
          f.length != expected.payload.size() ||
          (f.length > 0 && std::memcmp(f.payload, expected.payload.data(), f.length) != 0)) {
        std::abort();
      }
    });
  }
  if (index != from_whole.size() || pieces.dropped() != whole.dropped()) std::abort();
  return 0;
}
