// libFuzzer target for the device's end of the protocol: whatever bytes a host sends, over a
// stream or as datagrams, the device server with an emulated device behind it must not crash, must
// keep what waits to be sent within its bound plus one answer, must make progress on what it is
// offered, and everything it sends must decode as answers to requests it was sent: responses of
// the size their operation answers with, refusals that carry a failure, data frames in order and
// within the bytes asked for.
//
// The input: a byte of link and pacing, a byte of device settings, a byte of how much is pumped out
// at a time, then a script of what the host sends, segment by segment: raw bytes, or a request
// frame built from the script (so that its check is right whatever the fuzzer changes). Over a
// stream the segments' bytes follow each other and are offered in pieces; over datagrams each
// segment is one datagram.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/device_server.h"
#include "emulated/emulated_device.h"

namespace {

using zuv::frame_type;
using zuv::wire_op;

// Virtual time: it moves a millisecond each time it is read and jumps to the end of every wait,
// so the device never sleeps and a run depends on its input alone.
class virtual_clock final : public zuv::device_clock {
 public:
  time_point now() override { return now_ += std::chrono::milliseconds(1); }
  bool sleep_until(time_point until) override {
    now_ = std::max(now_, until);
    return true;
  }

 private:
  time_point now_{};
};

constexpr size_t pump_budget = 1 << 18;  // output bytes taken from the server per input at most

// The device's settings from a byte of the input: each bit turns on a fault or a mode.
std::string settings_text(uint8_t bits) {
  std::string text = "seed=1";
  const char* const options[] = {",link_garbage=7",
                                 ",link_loss=30",
                                 ",link_drop=3000",
                                 ",continuous=1",
                                 ",get_info=0,start=0,read_continuous=0,hash_test_digest=-6",
                                 ",link_stall=5",
                                 ",fw_refusals=1,fw_short=3",
                                 ",startup_ms=0,pool_size=100"};
  for (int bit = 0; bit < 8; ++bit) {
    if (bits >> bit & 1) text += options[bit];
  }
  return text;
}

bool answered_in_data_frames(const zuv::frame& request, bool datagrams) {
  const auto op = static_cast<wire_op>(request.op);
  if (op == wire_op::read_continuous) return true;
  return datagrams && op == wire_op::start && zuv::answer_payload_size(request) > 0;
}

// What the requests carried to the server allow an answer with their sequence and op to be.
struct allowed_answer {
  std::vector<size_t> response_sizes;  // payload sizes a response may have
  std::vector<size_t> data_sizes;      // bytes its data frames may carry in all
  size_t most_data = 0;                // the largest of them
};

class checker {
 public:
  checker(zuv::device_server& server, bool datagrams, bool garbage)
      : server_(server), datagrams_(datagrams), garbage_(garbage) {}

  // Notes the requests in bytes the server took; over datagrams only the first frame counts.
  void requests(const uint8_t* data, size_t size) {
    if (datagrams_) requests_.clear();
    bool first = true;
    requests_.feed(data, size, [&](const zuv::frame& request) {
      const bool counts = request.type == frame_type::request && (!datagrams_ || first);
      first = false;
      if (!counts) return;
      zuv::frame f = request;
      if (datagrams_) {
        // A repeated bulk request carries the bitmap of the pieces its host has after its payload.
        const size_t base = f.op == static_cast<uint8_t>(wire_op::start)             ? 6
                            : f.op == static_cast<uint8_t>(wire_op::read_continuous) ? 4
                                                                                     : 0;
        if (base > 0 && f.length == base + zuv::datagram_bitmap_size) f.length = base;
      }
      if (f.op == static_cast<uint8_t>(wire_op::hello)) greeted_ = true;
      allowed_answer& allowed = allowed_[key(f.sequence, f.op)];
      const size_t due = zuv::answer_payload_size(f);
      const bool in_data = answered_in_data_frames(f, datagrams_);
      allowed.response_sizes.push_back(in_data ? 0 : due);
      if (!in_data) return;
      allowed.data_sizes.push_back(due);
      allowed.most_data = std::max(allowed.most_data, due);
    });
  }

  // What waits to be sent, and the memory it takes, stay bounded.
  void check_bounds() {
    size_t waiting = 0;
    if (!datagrams_) server_.pending_output(0, waiting);
    const size_t answer = zuv::max_wire_frame + (garbage_ ? 7 : 0);
    if (waiting > zuv::device_server::output_bound + answer) std::abort();
    if (server_.output_capacity() > 2 * (zuv::device_server::output_bound + answer)) std::abort();
  }

  // Bytes the server sent over a stream, in the pieces they were sent.
  void stream_output(const uint8_t* data, size_t size) {
    answers_.feed(data, size, [this](const zuv::frame& f) { check_answer(f); });
  }

  // One datagram the server sent: one frame, or garbage of its own.
  void datagram_output(const uint8_t* data, size_t size) {
    if (size > zuv::max_datagram_size && !garbage_) std::abort();
    zuv::frame_decoder decoder;
    int frames = 0;
    decoder.feed(data, size, [&](const zuv::frame& f) {
      ++frames;
      check_answer(f);
    });
    if (frames > 1 || (frames == 0 && !garbage_)) std::abort();
  }

  // A stream that was only sent, never cut into by garbage, decodes without a dropped frame,
  // unless a greeting threw away an answer already partly sent.
  void finish() const {
    if (!datagrams_ && !garbage_ && !greeted_ && answers_.dropped() != 0) std::abort();
  }

 private:
  static uint32_t key(uint16_t sequence, uint8_t op) { return uint32_t{sequence} << 8 | op; }

  void check_answer(const zuv::frame& f) {
    if (f.type == frame_type::request) std::abort();
    const auto found = allowed_.find(key(f.sequence, f.op));
    if (found == allowed_.end()) std::abort();  // no request was carried out under that number
    const allowed_answer& allowed = found->second;
    switch (f.type) {
      case frame_type::refusal:
        if (f.length != 4 || zuv::get_u32(f.payload) == 0) std::abort();
        return;
      case frame_type::response: {
        const auto& sizes = allowed.response_sizes;
        if (std::find(sizes.begin(), sizes.end(), f.length) == sizes.end()) std::abort();
        // Over a stream a continuous read ends with its response once all its bytes came.
        if (!datagrams_ && f.op == static_cast<uint8_t>(wire_op::read_continuous)) {
          uint64_t& received = received_[f.sequence];
          const auto& data_sizes = allowed.data_sizes;
          if (std::find(data_sizes.begin(), data_sizes.end(), received) == data_sizes.end()) std::abort();
          received = 0;
        }
        return;
      }
      case frame_type::data: {
        if (f.length < 5) std::abort();  // an offset and at least one byte
        const uint32_t offset = zuv::get_u32(f.payload);
        const size_t bytes = f.length - 4;
        if (offset + bytes > allowed.most_data) std::abort();
        if (datagrams_) {
          if (offset % zuv::datagram_piece_size != 0 || bytes > zuv::datagram_piece_size) std::abort();
        } else {
          // A stream's frames follow each other; a new read under the same number starts at 0.
          if (bytes > zuv::data_chunk_size) std::abort();
          uint64_t& received = received_[f.sequence];
          if (offset != 0 && offset != received) std::abort();
          received = offset + bytes;
        }
        return;
      }
      default:
        std::abort();
    }
  }

  zuv::device_server& server_;
  bool datagrams_;
  bool garbage_;
  zuv::frame_decoder requests_;
  zuv::frame_decoder answers_;
  std::map<uint32_t, allowed_answer> allowed_;
  std::map<uint16_t, uint64_t> received_;  // over a stream: bytes of each stream so far
  bool greeted_ = false;                   // a greeting was carried out
};

// The host's bytes, segment by segment, from the script. A segment's first byte h: below 0x80,
// h + 1 raw bytes follow; else a request frame for op h & 15, with the next sequence number
// (h & 0x10) or the 16-bit one that follows, a payload whose length is a byte, or 16 bits when
// h & 0x20, from the script, and no leading delimiter when h & 0x40.
std::vector<std::vector<uint8_t>> host_segments(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> segments;
  size_t at = 0;
  const auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  uint16_t sequence = 0;
  std::vector<uint8_t> payload;
  while (at < size) {
    const uint8_t head = next();
    if (head < 0x80) {
      const size_t length = std::min<size_t>(head + 1u, size - at);
      segments.emplace_back(data + at, data + at + length);
      at += length;
      continue;
    }
    sequence = (head & 0x10) != 0 ? static_cast<uint16_t>(sequence + 1)
                                  : static_cast<uint16_t>(next() | next() << 8);
    size_t length = next();
    if ((head & 0x20) != 0) length |= size_t{next()} << 8;
    length = std::min(length, size - at);
    payload.assign(data + at, data + at + length);
    at += length;
    std::vector<uint8_t> wire(zuv::max_wire_frame);
    wire.resize(zuv::encode_frame(frame_type::request, head & 15, sequence, payload.data(), payload.size(),
                                  wire.data(), (head & 0x40) == 0));
    segments.push_back(std::move(wire));
  }
  return segments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t link = data[0];
  const uint8_t setting_bits = data[1];
  const uint8_t pump = data[2];
  data += 3;
  size -= 3;
  const bool datagrams = (link & 1) != 0;
  static const size_t piece_sizes[] = {1, 2, 7, 64, 255, 1024, 4096, 1 << 20};
  const size_t piece = piece_sizes[(link >> 1) & 7];
  const unsigned pump_every = 1 + ((link >> 4) & 3);  // rounds between pumps, while not busy
  const size_t want = 1 + size_t{pump} * 257;          // stream bytes asked of the server at a time
  const size_t send_at_most = 1 + static_cast<size_t>(pump & 15) * 1021;

  zuv::emulator_settings settings;
  std::string error;
  if (!zuv::parse_emulator_settings(settings_text(setting_bits), settings, error)) std::abort();
  virtual_clock clock;
  zuv::emulated_device device(settings, std::chrono::milliseconds(1000), clock);
  zuv::device_server server(device, settings, datagrams ? zuv::link_kind::datagram : zuv::link_kind::stream);
  checker check(server, datagrams, settings.link_garbage > 0);

  size_t pumped = 0;
  // Takes what the server has to send, a part at a time, within the budget.
  const auto pump_out = [&] {
    if (datagrams) {
      const uint8_t* out = nullptr;
      size_t length = 0;
      while (pumped < pump_budget && server.next_datagram(out, length)) {
        check.datagram_output(out, length);
        pumped += length;
        server.datagram_sent();
      }
      return;
    }
    while (pumped < pump_budget && server.has_output()) {
      size_t length = 0;
      const uint8_t* out = server.pending_output(want, length);
      check.check_bounds();
      if (length == 0) break;  // the drop fault ended the link
      const size_t taken = std::min(length, send_at_most);
      check.stream_output(out, taken);
      pumped += taken;
      server.sent(taken);
    }
  };

  // What the host sends: over a stream one run of bytes, offered in pieces; over datagrams one
  // datagram a segment.
  std::vector<std::vector<uint8_t>> offers = host_segments(data, size);
  if (!datagrams) {
    std::vector<uint8_t> stream;
    for (const auto& segment : offers) stream.insert(stream.end(), segment.begin(), segment.end());
    offers.clear();
    for (size_t at = 0; at < stream.size(); at += piece) {
      offers.emplace_back(stream.begin() + static_cast<long>(at),
                          stream.begin() + static_cast<long>(std::min(stream.size(), at + piece)));
    }
  }
  // A datagram is taken whole; a piece of a stream a part at a time while the server is busy. The
  // daemon closes a link that the drop fault ended: nothing more is offered then.
  unsigned round = 0;
  for (const auto& offer : offers) {
    for (size_t at = 0; at < offer.size() && pumped < pump_budget && !server.link_dropped(); ++round) {
      const size_t length = offer.size() - at;
      const bool was_busy = server.busy();
      const size_t taken = server.receive(offer.data() + at, length);
      if (taken > length || (datagrams && taken != length)) std::abort();
      if (!datagrams && !was_busy && taken == 0) std::abort();  // no progress
      check.requests(offer.data() + at, taken);
      check.check_bounds();
      at += taken;
      if (taken < length || round % pump_every == 0) pump_out();
    }
  }
  pump_out();
  check.finish();
  return 0;
}
