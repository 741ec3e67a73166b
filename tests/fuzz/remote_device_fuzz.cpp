// libFuzzer target for the host's handling of answers: the remote device runs up to three
// operations against a link whose device side is the fuzz input, a script of raw bytes and of
// frames built for the request in flight. Whatever comes, it must not crash, it must end in a
// bounded number of link calls, and a result of 0 must mean that everything the operation hands
// back came from valid frames answering that very request.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "device/zuv.h"
#include "libzuv/remote_device.h"

namespace {

using zuv::frame_type;
using zuv::wire_op;

// The bytes of the fuzz input, taken in order; past the end it yields zeros.
struct cursor {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
};

struct request_seen {
  uint16_t sequence;
  uint8_t op;
  size_t due;         // bytes its answer carries (a response, or data pieces in all)
  size_t base;        // where its bytes go in the caller's buffer
  size_t next_auto;   // offset of the next piece the script builds with an automatic offset
};

struct delivered_frame {
  frame_type type;
  uint8_t op;
  uint16_t sequence;
  std::vector<uint8_t> payload;
};

// The device side: answers are built from the script when the host reads.
class scripted_link final : public zuv::link {
 public:
  scripted_link(cursor& script, bool datagrams) : script_(script), datagrams_(datagrams) {}

  int32_t write_all(const uint8_t* data, size_t size, zuv::link_clock::time_point) override {
    ++writes;
    host_decoder_.feed(data, size, [this](const zuv::frame& f) { on_request(f); });
    return ZUV_OK;
  }

  long read_some(uint8_t* buffer, size_t size, zuv::link_clock::time_point) override {
    if (pending_.empty()) {
      if (!script_.done()) build_next();
      if (pending_.empty()) {
        ++timeouts;  // the device has nothing more to say
        return ZUV_ERR_TIMEOUT;
      }
    }
    // A datagram is read whole; a stream gives what the host asks for at most.
    const size_t n = datagrams_ ? pending_.size() : std::min(size, pending_.size());
    if (n > size) std::abort();  // no datagram is larger than the host's buffer
    std::memcpy(buffer, pending_.data(), n);
    // Mirror the host's decoding, fed the same bytes in the same calls, to see what it saw.
    device_decoder_.feed(buffer, n, [this](const zuv::frame& f) {
      delivered.push_back({f.type, f.op, f.sequence, std::vector<uint8_t>(f.payload, f.payload + f.length)});
    });
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    return static_cast<long>(n);
  }

  zuv::link_counters counters() const override { return {}; }
  bool datagrams() const override { return datagrams_; }

  std::vector<request_seen> requests;
  std::vector<delivered_frame> delivered;
  size_t writes = 0;    // requests sent, repeats included
  size_t timeouts = 0;  // waits that ended without a byte
  size_t continuous_bytes = 0;  // bytes asked for by earlier windows of a continuous read

 private:
  void on_request(const zuv::frame& f) {
    if (f.type != frame_type::request) std::abort();
    if (!requests.empty() && requests.back().sequence == f.sequence && requests.back().op == f.op) return;  // a repeat
    request_seen r{f.sequence, f.op, zuv::answer_payload_size(f, datagrams_), 0, 0};
    if (f.op == static_cast<uint8_t>(wire_op::read_continuous)) {
      r.base = continuous_bytes;
      continuous_bytes += r.due;
    }
    requests.push_back(r);
  }

  // One segment of the script: raw bytes, or a frame for the request in flight.
  void build_next() {
    const uint8_t head = script_.byte();
    if ((head & 0x80) == 0) {
      const size_t length = (head & 0x7f) + 1u;
      for (size_t i = 0; i < length && !script_.done(); ++i) pending_.push_back(script_.byte());
      return;
    }
    request_seen none{0, 0, 0, 0, 0};
    request_seen& current = requests.empty() ? none : requests.back();
    const auto type = static_cast<frame_type>((head & 3) + 1);
    uint16_t sequence = current.sequence;
    switch ((head >> 2) & 3) {
      case 1: --sequence; break;
      case 2: ++sequence; break;
      case 3: sequence = script_.u16(); break;
      default: break;
    }
    const uint8_t op = (head & 0x10) != 0 ? current.op : script_.byte();
    const bool auto_offset = (head & 0x20) != 0 && type == frame_type::data;
    const uint8_t length_code = script_.byte();
    size_t length = length_code;
    if (length_code == 255) {  // the length the answer is due to have
      const size_t piece = datagrams_ ? zuv::datagram_piece_size : zuv::data_chunk_size;
      length = type == frame_type::data ? std::min(piece, current.due - std::min(current.due, current.next_auto))
                                        : current.due;
    }
    std::vector<uint8_t> payload;
    if (auto_offset) {
      payload.resize(4);
      zuv::put_u32(payload.data(), static_cast<uint32_t>(current.next_auto));
      current.next_auto += length;
    }
    for (size_t i = 0; i < length; ++i) payload.push_back(script_.byte());
    std::vector<uint8_t> wire(zuv::max_wire_frame);
    wire.resize(zuv::encode_frame(type, op, sequence, payload.data(), payload.size(), wire.data(), (head & 0x40) != 0));
    // A datagram link carries frames with their leading delimiter, as the device sends them.
    if (datagrams_ && (head & 0x40) == 0) wire.insert(wire.begin(), 0);
    pending_.assign(wire.begin(), wire.end());
  }

  cursor& script_;
  bool datagrams_;
  std::vector<uint8_t> pending_;
  zuv::frame_decoder host_decoder_;
  zuv::frame_decoder device_decoder_;
};

bool answers(const delivered_frame& f, const request_seen& r) { return f.sequence == r.sequence && f.op == r.op; }

// A record or other fixed answer: some response to the request carried exactly these bytes.
void check_answer(const scripted_link& link, size_t first_request, const uint8_t* record, size_t size) {
  for (size_t i = first_request; i < link.requests.size(); ++i) {
    for (const delivered_frame& f : link.delivered) {
      if (answers(f, link.requests[i]) && f.type == frame_type::response && f.payload.size() == size &&
          (size == 0 || std::memcmp(f.payload.data(), record, size) == 0)) {
        return;
      }
    }
  }
  std::abort();
}

// Random bytes: each byte of the buffer came from a frame answering one of the requests, at its
// place.
void check_bytes(const scripted_link& link, size_t first_request, const uint8_t* buffer, size_t size) {
  std::vector<std::vector<uint8_t>> candidates(size);
  for (size_t i = first_request; i < link.requests.size(); ++i) {
    const request_seen& r = link.requests[i];
    for (const delivered_frame& f : link.delivered) {
      if (!answers(f, r)) continue;
      size_t offset = r.base;
      const uint8_t* bytes = f.payload.data();
      size_t count = f.payload.size();
      if (f.type == frame_type::data) {
        if (count < 4) continue;
        offset += zuv::get_u32(bytes);
        bytes += 4;
        count -= 4;
      } else if (f.type != frame_type::response) {
        continue;
      }
      for (size_t k = 0; k < count && offset + k < size; ++k) candidates[offset + k].push_back(bytes[k]);
    }
  }
  for (size_t k = 0; k < size; ++k) {
    if (std::find(candidates[k].begin(), candidates[k].end(), buffer[k]) == candidates[k].end()) std::abort();
  }
}

// Runs one operation chosen by `code`, checking what a success hands back.
void run_operation(zuv::remote_device& remote, scripted_link& link, uint8_t code, uint16_t size) {
  const size_t first_request = link.requests.size();
  link.continuous_bytes = 0;
  const uint8_t sentinel = 0xA5;
  std::vector<uint8_t> buffer(std::max<size_t>(size, 64), sentinel);
  uint8_t* out = buffer.data();
  zuv_update_status update{};
  int32_t r = ZUV_OK;
  size_t record = 0;  // bytes of `out` a success must have filled from a response
  switch (code % 15) {
    case 0: r = remote.hello(); break;
    case 1: r = remote.get_status(*reinterpret_cast<zuv_status*>(out)); record = sizeof(zuv_status); break;
    case 2: r = remote.get_info(*reinterpret_cast<zuv_info*>(out)); record = sizeof(zuv_info); break;
    case 3: r = remote.get_config(*reinterpret_cast<zuv_config*>(out)); record = sizeof(zuv_config); break;
    case 4: {
      zuv_config config{};
      config.block_size = 64;
      r = remote.set_config(config);
      break;
    }
    case 5: r = remote.get_statistics(*reinterpret_cast<zuv_statistics*>(out)); record = sizeof(zuv_statistics); break;
    case 6:
      r = remote.start(1, out, size);
      if (r == ZUV_OK) check_bytes(link, first_request, out, size);
      return;
    case 7:
      r = remote.read_continuous(out, size);
      if (r == ZUV_OK) check_bytes(link, first_request, out, size);
      return;
    case 8: r = remote.stop(); break;
    case 9: r = remote.reset(); break;
    case 10: r = remote.hash_test_init(); break;
    case 11: r = remote.hash_test_accumulate(out, static_cast<uint16_t>(std::min<size_t>(size, 1024))); break;
    case 12: r = remote.hash_test_digest(out); record = 32; break;
    case 13:
      r = remote.update_init(size, update);
      if (r == ZUV_OK) check_answer(link, first_request, reinterpret_cast<uint8_t*>(&update), sizeof update);
      return;
    default:
      r = remote.update_chunk(out, static_cast<uint16_t>(std::min<size_t>(size, 1024)), update);
      if (r == ZUV_OK) check_answer(link, first_request, reinterpret_cast<uint8_t*>(&update), sizeof update);
      return;
  }
  if (r != ZUV_OK) {
    // A failure leaves the caller's record as it was.
    for (size_t i = 0; i < record; ++i) {
      if (out[i] != sentinel) std::abort();
    }
    return;
  }
  check_answer(link, first_request, out, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  cursor script{data, size};
  const uint8_t flags = script.byte();
  const bool datagrams = (flags & 1) != 0;
  const int operations = 1 + (flags >> 1) % 3;
  const size_t max_read_size = 1 + script.byte() % 64;
  struct planned {
    uint8_t code;
    uint16_t size;
  } plan[3];
  for (int i = 0; i < operations; ++i) plan[i] = {script.byte(), static_cast<uint16_t>(script.u16() % 4097)};

  auto owned = std::make_unique<scripted_link>(script, datagrams);
  scripted_link& link = *owned;
  // A timeout no run of the fuzzer reaches: the link's end of script stands for the device's
  // silence, so the outcome depends on the input alone.
  zuv::remote_device remote(std::move(owned), std::chrono::hours(1), max_read_size);
  for (int i = 0; i < operations; ++i) run_operation(remote, link, plan[i].code, plan[i].size);
  // Every read call but these waits takes bytes, which the script has only so many of. A bulk
  // request (at most 4 pieces here) is repeated after a round that brought a new piece, and at
  // most 4 times in a row after rounds that brought none.
  const auto per_operation = static_cast<size_t>(operations);
  if (link.timeouts > 8 * per_operation || link.writes > 12 * per_operation) std::abort();
  return 0;
}
