/*
 * Checks the wire format from the bottom up: the CRC-32C against a plain reference, the COBS
 * coding in both directions, and the frame decoder on whole, split and damaged streams. The frame
 * tests build their input with wire(), which wraps encode_frame, and either pass it through
 * decode(), which feeds a decoder in pieces and collects the frames, or feed it byte by byte. A
 * decoder keeps its state and its counts between feeds, so a stream that is judged on its own
 * needs a fresh one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/cobs.h"
#include "protocol/crc32c.h"
#include "protocol/frame.h"

namespace {

using bytes = std::vector<uint8_t>;
using zuv::frame_type;

TEST(crc32c, check_value_and_sensitivity) {
  const std::string check = "123456789";
  EXPECT_EQ(zuv::crc32c(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xE3069283u);
  EXPECT_EQ(zuv::crc32c(nullptr, 0), 0u);
  // The interleaved, wide and byte-wise paths agree: lengths up to several interleaved blocks,
  // at every alignment.
  bytes data(2000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t offset = 0; offset < 8; ++offset) {
    // 7 shares no factor with 8, so the lengths run through every remainder modulo 8 that a loop
    // over wide words can leave.
    for (size_t length = 0; length + offset <= data.size(); length += 7) {
      // The reference works bit by bit with the reflected CRC-32C polynomial, starting from all
      // ones and inverted at the end.
      uint32_t reference = 0xFFFFFFFF;
      for (size_t i = offset; i < offset + length; ++i) {
        reference ^= data[i];
        for (int bit = 0; bit < 8; ++bit) reference = (reference >> 1) ^ (reference & 1 ? 0x82F63B78 : 0);
      }
      ASSERT_EQ(zuv::crc32c(data.data() + offset, length), ~reference) << offset << " " << length;
    }
  }
}

TEST(cobs, round_trips_without_zero_bytes) {
  // A COBS block holds at most 254 data bytes, so 253, 254 and 255 lie around that limit and 508
  // fills exactly two blocks.
  std::vector<bytes> cases = {{}, {0}, {0, 0}, {1}, {1, 0}, {0, 1}, bytes(253, 7), bytes(254, 7), bytes(255, 7),
                              bytes(508, 9), bytes(1000, 0)};
  bytes mixed(70000);
  // Each full stretch of 300 bytes has 280 nonzero ones, more than one block takes, and then 20
  // zeros.
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<uint8_t>(i % 300 < 280 ? i % 251 + 1 : 0);
  cases.push_back(mixed);
  // A full block of 254 bytes stands for no zero after it, unlike a shorter one, so the zero added
  // here has to be encoded on its own.
  bytes run_then_zero(254, 5);
  run_then_zero.push_back(0);
  cases.push_back(run_then_zero);
  for (const bytes& data : cases) {
    SCOPED_TRACE(data.size());
    bytes encoded(zuv::cobs_max_encoded(data.size()));
    const size_t size = zuv::cobs_encode(data.data(), data.size(), encoded.data());
    ASSERT_LE(size, encoded.size());
    encoded.resize(size);
    EXPECT_EQ(std::find(encoded.begin(), encoded.end(), 0), encoded.end());
    // Each block spends one code byte and adds at most one zero, so the data cannot outgrow the
    // encoding and size bytes are enough.
    bytes decoded(size);
    const long n = zuv::cobs_decode(encoded.data(), encoded.size(), decoded.data());
    ASSERT_EQ(n, static_cast<long>(data.size()));
    decoded.resize(static_cast<size_t>(n));
    EXPECT_EQ(decoded, data);
  }
}

TEST(cobs, a_prefix_of_an_encoding_decodes_to_a_prefix_of_the_data) {
  bytes mixed(700);
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<uint8_t>(i % 300 < 280 ? i % 251 + 1 : 0);
  for (const bytes& data : {bytes{0, 0, 1, 0}, bytes(600, 7), mixed}) {
    bytes encoded(zuv::cobs_max_encoded(data.size()));
    encoded.resize(zuv::cobs_encode(data.data(), data.size(), encoded.data()));
    // Every cut is tried, also in the middle of a block. What has arrived must decode without an
    // error, whereas cobs_decode refuses a block cut short.
    for (size_t arrived = 0; arrived <= encoded.size(); ++arrived) {
      // For the four-byte data, a want of 6 asks for more than there is, and the full encoding
      // then gives min(6, 4) = 4.
      for (size_t want : {size_t{6}, data.size()}) {
        SCOPED_TRACE(std::to_string(data.size()) + " bytes, " + std::to_string(arrived) + " arrived");
        bytes out(want);
        const long n = zuv::cobs_decode_prefix(encoded.data(), arrived, out.data(), want);
        ASSERT_GE(n, 0);
        ASSERT_LE(static_cast<size_t>(n), want);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, data.begin()));
        if (arrived == encoded.size()) EXPECT_EQ(static_cast<size_t>(n), std::min(want, data.size()));
      }
    }
  }
  uint8_t out[6];
  EXPECT_EQ(zuv::cobs_decode_prefix(bytes{1, 0, 5}.data(), 3, out, 6), -1);  // no block begins with 0
}

TEST(cobs, rejects_invalid_encodings) {
  uint8_t out[16];
  // In turn: 5 promises four bytes and two follow; 0 cannot begin a block; after the block 2, 7
  // comes a 0; 3 promises two bytes and one follows.
  const bytes invalid[] = {{5, 1, 2}, {0}, {2, 7, 0}, {3, 1}};
  for (const bytes& encoded : invalid) EXPECT_EQ(zuv::cobs_decode(encoded.data(), encoded.size(), out), -1);
}

// Encodes into a buffer of the largest size and cuts it to the length returned. With leading set,
// the frame starts with a delimiter that ends whatever stood before it in the stream; without it,
// the frame relies on the delimiter that closed the one before.
bytes wire(frame_type type, uint8_t op, uint16_t sequence, const bytes& payload, bool leading = true) {
  bytes out(zuv::max_wire_frame);
  out.resize(zuv::encode_frame(type, op, sequence, payload.data(), payload.size(), out.data(), leading));
  return out;
}

struct seen_frame {
  frame_type type;
  uint8_t op;
  uint16_t sequence;
  // Copied inside the callback, since zuv::frame hands over just a pointer and a length.
  bytes payload;
  bool operator==(const seen_frame&) const = default;
};

// Feeds `stream` in pieces of `piece` bytes and returns the frames decoded.
std::vector<seen_frame> decode(const bytes& stream, size_t piece, zuv::frame_decoder& decoder) {
  std::vector<seen_frame> frames;
  // piece must be above 0, or the loop does not advance. The last piece may be shorter.
  for (size_t at = 0; at < stream.size(); at += piece) {
    decoder.feed(stream.data() + at, std::min(piece, stream.size() - at), [&](const zuv::frame& f) {
      frames.push_back({f.type, f.op, f.sequence, bytes(f.payload, f.payload + f.length)});
    });
  }
  return frames;
}

TEST(frame_decoder, frames_survive_any_split_and_zeros_in_payloads) {
  bytes payload(600);
  // Zeros fall at each multiple of 100 and, through the cast, at 256 and 512.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = i % 100 == 0 ? 0 : static_cast<uint8_t>(i);
  bytes stream = wire(frame_type::request, 7, 0x1234, payload);
  const bytes second = wire(frame_type::refusal, 3, 9, {0xFA, 0xFF, 0xFF, 0xFF}, false);
  stream.insert(stream.end(), second.begin(), second.end());
  const std::vector<seen_frame> expected = {{frame_type::request, 7, 0x1234, payload},
                                            {frame_type::refusal, 3, 9, {0xFA, 0xFF, 0xFF, 0xFF}}};
  for (size_t piece = 1; piece <= 64; ++piece) {
    zuv::frame_decoder decoder;
    EXPECT_EQ(decode(stream, piece, decoder), expected) << piece;
    EXPECT_EQ(decoder.dropped(), 0u);
  }
}

TEST(frame_decoder, drops_garbage_and_damaged_frames_and_resynchronises) {
  const bytes good = wire(frame_type::response, 1, 42, {1, 2, 3});
  struct damage_case {
    std::string name;
    bytes stream;
    uint64_t dropped;
  };
  bytes flipped = wire(frame_type::response, 1, 41, {1, 2, 3});
  flipped[flipped.size() - 3] ^= 0x10;  // a bit of the check
  // Between the delimiters stands valid COBS for the single byte 1, too little for a frame.
  bytes short_frame = {0, 2, 1, 0};
  bytes oversized(zuv::max_wire_frame + 100, 0x55);  // no delimiter for longer than any frame
  bytes unknown_type = wire(static_cast<frame_type>(9), 1, 40, {});
  const damage_case cases[] = {
      {"garbage before", {'x', 'y', 'z'}, 1},
      {"flipped check bit", flipped, 1},
      {"too short", short_frame, 1},
      {"oversized", oversized, 1},
      {"unknown type", unknown_type, 1},
      {"only delimiters", {0, 0, 0}, 0},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes stream = c.stream;
    // The good frame's leading delimiter ends what the damage left open, so the loss stops before
    // it: "xyz" counts as one dropped piece, not as three.
    stream.insert(stream.end(), good.begin(), good.end());
    for (size_t piece : {size_t{1}, size_t{5}, stream.size()}) {
      zuv::frame_decoder decoder;
      const std::vector<seen_frame> frames = decode(stream, piece, decoder);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0], (seen_frame{frame_type::response, 1, 42, {1, 2, 3}}));
      EXPECT_EQ(decoder.dropped(), c.dropped);
    }
  }
}

TEST(frame_decoder, knows_the_header_of_a_frame_still_arriving_and_counts_ended_frames) {
  // Sequences and lengths with zero bytes, which COBS moves out of the header's bytes.
  const struct {
    frame_type type;
    uint8_t op;
    uint16_t sequence;
    size_t length;
  } cases[] = {{frame_type::data, 7, 0x0100, 0x4004},
               {frame_type::response, 1, 0x1234, 20},
               {frame_type::refusal, 0, 0, 4},
               {frame_type::response, 6, 0xFFFF, 0x0100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    const bytes stream = wire(c.type, c.op, c.sequence, bytes(c.length, 0x5A));
    zuv::frame_decoder decoder;
    bool known = false;
    // The last byte, the closing delimiter, is held back so that the frame stays pending
    // throughout the loop.
    for (size_t at = 0; at + 1 < stream.size(); ++at) {
      decoder.feed(&stream[at], 1, [](const zuv::frame&) {});
      zuv::frame_header header{};
      if (decoder.pending_header(header)) {
        known = true;
        EXPECT_EQ(header.type, static_cast<uint8_t>(c.type));
        EXPECT_EQ(header.op, c.op);
        EXPECT_EQ(header.sequence, c.sequence);
        EXPECT_EQ(header.length, c.length);
        EXPECT_EQ(decoder.pending_size(), at);  // the leading delimiter is not the frame's
      } else {
        EXPECT_FALSE(known) << "the header was known, then forgotten";
        // When at is 9, the leading delimiter and nine more bytes have been fed, and by then the
        // header must be known.
        EXPECT_LT(at, 9u) << "the header should be known once its encoded bytes arrived";
      }
    }
    EXPECT_EQ(decoder.ended(), 0u);
    decoder.feed(&stream.back(), 1, [](const zuv::frame&) {});
    EXPECT_EQ(decoder.ended(), 1u);
    EXPECT_EQ(decoder.pending_size(), 0u);
  }
  // Garbage and an overlong piece end frames too; back-to-back delimiters do not.
  zuv::frame_decoder decoder;
  // The 'x', ended by the first zero, counts one and the oversized piece one more, which makes the
  // 2 expected below. Both go through the same decoder, so the counts add up.
  bytes garbage = {'x', 0, 0, 0};
  decode(garbage, 1, decoder);
  bytes oversized(zuv::max_wire_frame + 100, 0x55);
  oversized.push_back(0);
  decode(oversized, 4096, decoder);
  EXPECT_EQ(decoder.ended(), 2u);
}

TEST(frame_decoder, largest_payload_passes) {
  // At this size the encoded frame must still fit the max_wire_frame bytes that wire() sets aside.
  bytes payload(zuv::max_payload, 0xAB);
  payload[100] = 0;
  zuv::frame_decoder decoder;
  const std::vector<seen_frame> frames = decode(wire(frame_type::response, 6, 1, payload), 4096, decoder);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, payload);
}

}  // namespace
