/*
 * Turns decoded requests into device calls and queues the encoded answers until the daemon
 * collects them. Bytes enter through receive(), which passes requests to handle(); that asks the
 * device, or applies a forced result, and ends in answer(), refuse() or a bulk path. Over a
 * stream, frames are appended to one buffer that pending_output() exposes and sent() advances, and
 * continuous data is produced only as that buffer is drained. Over datagrams, the answer stays in
 * kept_ while to_send_ lists what still has to go out through next_datagram() and datagram_sent().
 * sequence_ is shared by these paths and must hold the number of the request being answered
 * whenever answer() runs.
 */
#include "daemon/device_server.h"

#include <algorithm>
#include <cstring>

namespace zuv {

// The device and the settings are held by reference, so both must outlive the server.
// stream_frame_ gets its full size here because frames are later built in it through raw pointers,
// without resizing.
device_server::device_server(device& served, const emulator_settings& settings, link_kind kind)
    : device_(served), settings_(settings), kind_(kind), stream_frame_(max_frame_size) {}

// Returns room for `size` bytes behind the waiting output but does not claim it: the caller adds
// what it wrote to output_size_. A call may move or replace the buffer, so pointers from earlier
// calls, and from pending_output(), no longer hold.
uint8_t* device_server::output_room(size_t size) {
  if (output_size_ + size > output_capacity_) {
    // Move the waiting bytes to the front; grow only when they and `size` still do not fit, so
    // the buffer stays as large as the most output that ever waited at once.
    const size_t waiting = output_size_ - output_start_;
    // With a capacity of 1000 and 600 bytes waiting, a request for 500 needs 1100 and grows the
    // buffer to 2000; with 300 waiting, 800 fit and the bytes are only moved.
    if (waiting + size > output_capacity_) {
      const size_t capacity = std::max(output_capacity_ * 2, waiting + size);
      auto grown = std::make_unique<uint8_t[]>(capacity);
      if (waiting > 0) std::memcpy(grown.get(), output_.get() + output_start_, waiting);
      output_ = std::move(grown);
      output_capacity_ = capacity;
    } else if (waiting > 0) {
      // Source and target may overlap, which memcpy does not allow.
      std::memmove(output_.get(), output_.get() + output_start_, waiting);
    }
    output_start_ = 0;
    output_size_ = waiting;
  }
  return output_.get() + output_size_;
}

// sent_ and dropped_ are reset together, since pending_output() relies on sent_ being below the
// drop limit while dropped_ is false. answered_ and the states of the garbage and loss generators
// carry on, so a stall lasts across sessions.
void device_server::new_session() {
  decoder_.clear();
  output_start_ = output_size_ = 0;
  stream_left_ = 0;
  sent_ = 0;
  dropped_ = false;
  kept_.clear();
  to_send_.clear();
  have_kept_ = false;
}

size_t device_server::receive(const uint8_t* data, size_t size) {
  if (kind_ == link_kind::datagram) {
    // A lost datagram is still reported as taken; otherwise the caller would offer it again.
    if (datagram_lost()) return size;
    decoder_.clear();  // a datagram holds whole frames: nothing carries over to the next
    bool first = true;
    decoder_.feed(data, size, [this, &first](const frame& f) {
      // `first` is cleared whatever the type, so a request behind another kind of frame is ignored
      // too.
      if (first && f.type == frame_type::request) handle(f);
      first = false;
    });
    return size;
  }
  // Frame by frame (each ends at a 0x00), so that the work stops where the bounds are reached.
  unsigned handled = 0;
  const frame_decoder::handler on_frame = [this, &handled](const frame& f) {
    if (f.type != frame_type::request) return;
    handle(f);
    ++handled;
  };
  size_t taken = 0;
  // The bounds are checked between pieces, so the last request may push the output past
  // output_bound.
  while (taken < size && !busy() && handled < requests_per_call) {
    const void* end = std::memchr(data + taken, 0, size - taken);
    // A piece runs up to and including the next 0x00, so it completes one frame at most. In the
    // five bytes 7 8 0 9 9 the first piece is 3 bytes long; the remaining 2 have no end yet and
    // wait inside the decoder for the next call.
    const size_t piece = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - (data + taken)) + 1
                                        : size - taken;
    decoder_.feed(data + taken, piece, on_frame);
    taken += piece;
  }
  return taken;
}

// A linear congruential generator that relies on 32-bit wraparound. The top byte is used because
// the low bits of such a generator repeat after short periods. The state carries over between
// calls, so successive answers get different garbage, yet a run can be reproduced.
void device_server::make_garbage(uint8_t* out, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    garbage_state_ = garbage_state_ * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(garbage_state_ >> 24);
  }
}

// Encodes one frame with the current sequence_ and queues it, behind garbage if that fault is set.
// `payload` must not point into output_, because output_room() may replace that buffer before the
// payload is read.
void device_server::answer(frame_type type, uint8_t op, const void* payload, size_t length) {
  if (kind_ == link_kind::datagram) {
    if (settings_.link_garbage > 0) {
      std::vector<uint8_t> garbage(settings_.link_garbage);
      make_garbage(garbage.data(), garbage.size());
      // Garbage travels as a datagram of its own; index -1 makes a repeat send it again whatever
      // the bitmap says.
      keep_datagram(garbage.data(), garbage.size(), -1);
    }
    uint8_t* scratch = output_room(max_wire_frame);  // the stream output is unused over datagrams
    keep_datagram(scratch,
                  encode_frame(type, op, sequence_, static_cast<const uint8_t*>(payload), length, scratch, true), -1);
    return;
  }
  if (settings_.link_garbage > 0) {
    make_garbage(output_room(settings_.link_garbage), settings_.link_garbage);
    // Claimed before the next output_room() call, which would otherwise return the same place and
    // let the frame overwrite the garbage.
    output_size_ += settings_.link_garbage;
  }
  // output_room() may itself lower output_size_. This works because C++17 evaluates the right side
  // of += before it reads the left.
  output_size_ += encode_frame(type, op, sequence_, static_cast<const uint8_t*>(payload), length,
                               output_room(max_wire_frame), true);
}

void device_server::refuse(uint8_t op, int32_t result) {
  uint8_t code[4];
  put_u32(code, static_cast<uint32_t>(result));
  answer(frame_type::refusal, op, code, sizeof code);
}

void device_server::handle(const frame& request) {
  // The count includes repeated datagram requests, so a retry uses up the allowance like a new
  // request.
  if (settings_.link_stall > 0 && answered_ >= settings_.link_stall) return;  // a stalled device
  ++answered_;
  sequence_ = request.sequence;
  const uint8_t op = request.op;
  const uint8_t* in = request.payload;
  size_t length = request.length;
  if (kind_ == link_kind::datagram) {
    // A bulk request repeated by the host carries the bitmap of the pieces it has.
    const size_t base = op == static_cast<uint8_t>(wire_op::start)             ? 6
                        : op == static_cast<uint8_t>(wire_op::read_continuous) ? 4
                                                                               : 0;
    const uint8_t* bitmap = base > 0 && length == base + datagram_bitmap_size ? in + base : nullptr;
    if (op == static_cast<uint8_t>(wire_op::hello)) {
      // The number check below is thereby skipped, so a host that restarts its numbering is not
      // mistaken for a late copy.
      have_kept_ = false;  // a greeting starts afresh, whatever its number
    } else if (have_kept_ && static_cast<int16_t>(request.sequence - kept_sequence_) < 0) {
      // The 16-bit signed difference survives wraparound: with 65535 kept, number 2 gives 3 and is
      // newer, while with 5 kept, number 4 gives -1 and is dropped.
      return;  // a late copy of an older request, overtaken on the way: the host has moved on
    }
    if (have_kept_ && request.sequence == kept_sequence_ && op == kept_op_) {
      // The host did not get the whole answer: send it again; the command is not run twice.
      repeat_answer(bitmap);
      return;
    }
    kept_.clear();
    to_send_.clear();
    have_kept_ = true;
    kept_sequence_ = request.sequence;
    kept_op_ = op;
    // A bitmap on a request that is not a repeat is cut off, so that the exact length checks below
    // still pass.
    if (bitmap != nullptr) length = base;
  }
  if (static_cast<wire_op>(op) == wire_op::hello) {
    // A new host: whatever an earlier one left unread ends here.
    stream_left_ = 0;
    output_start_ = output_size_ = 0;
  }
  // A forced result answers for the device, which is not asked. Wire codes share the numbering
  // of device_op, the greeting standing for init.
  static_assert(size_t(wire_op::update_chunk) == size_t(device_op::update_chunk));
  if (op < device_op_count) {
    if (const auto forced = settings_.forced[op]) {
      // The request is rebuilt to pass on the length without the bitmap.
      if (*forced == ZUV_OK) return answer_forced_success({request.type, op, request.sequence, in, length});
      return refuse(op, *forced);
    }
  }
  int32_t r = ZUV_OK;
  // Each case answers with a record, or falls through to the common answer below.
  switch (static_cast<wire_op>(op)) {
    case wire_op::hello:
    case wire_op::bye:
      break;
    case wire_op::get_status: {
      zuv_status status{};
      if ((r = device_.get_status(status)) == ZUV_OK) return answer(frame_type::response, op, &status, sizeof status);
      break;
    }
    case wire_op::get_info: {
      zuv_info info{};
      if ((r = device_.get_info(info)) == ZUV_OK) return answer(frame_type::response, op, &info, sizeof info);
      break;
    }
    case wire_op::get_config: {
      zuv_config config{};
      if ((r = device_.get_config(config)) == ZUV_OK) return answer(frame_type::response, op, &config, sizeof config);
      break;
    }
    case wire_op::set_config: {
      zuv_config config{};
      if (length != sizeof config) return refuse(op, ZUV_ERR_NACK);
      // Copied rather than cast, since the payload need not be aligned for the struct.
      std::memcpy(&config, in, sizeof config);
      r = device_.set_config(config);
      break;
    }
    case wire_op::get_statistics: {
      zuv_statistics statistics{};
      if ((r = device_.get_statistics(statistics)) == ZUV_OK) {
        return answer(frame_type::response, op, &statistics, sizeof statistics);
      }
      break;
    }
    case wire_op::start: {
      if (length != 6) return refuse(op, ZUV_ERR_NACK);
      const auto mode = static_cast<int32_t>(get_u32(in));
      const auto size = static_cast<uint16_t>(in[4] | in[5] << 8);
      // Only mode 1 gets a buffer and answers with data; the low byte of the size comes first, so
      // 0x00 0x04 asks for 1024 bytes.
      std::vector<uint8_t> bytes(mode == 1 ? size : 0);
      if ((r = device_.start(mode, bytes.data(), size)) == ZUV_OK) {
        if (kind_ == link_kind::datagram && !bytes.empty()) return answer_in_pieces(op, bytes.data(), bytes.size());
        return answer(frame_type::response, op, bytes.data(), bytes.size());
      }
      break;
    }
    case wire_op::read_continuous:
      if (length != 4) return refuse(op, ZUV_ERR_NACK);
      if (kind_ == link_kind::datagram) {
        // One window of the stream, kept whole until the host has all of it.
        const uint32_t size = get_u32(in);
        if (size > datagram_window) return refuse(op, ZUV_ERR_NACK);
        std::vector<uint8_t> bytes(size);
        // Leaving the switch with r set leads to the refusal at the end.
        if ((r = device_.read_continuous(bytes.data(), size)) != ZUV_OK) break;
        return answer_in_pieces(op, bytes.data(), bytes.size());
      }
      // Asking for nothing tells whether the device would stream.
      if ((r = device_.read_continuous(nullptr, 0)) != ZUV_OK) break;
      return begin_stream(get_u32(in), false);
    case wire_op::stop:
      r = device_.stop();
      break;
    case wire_op::reset:
      r = device_.reset();
      break;
    case wire_op::hash_test_init:
      r = device_.hash_test_init();
      break;
    case wire_op::hash_test_accumulate:
      if (length > 1024) return refuse(op, ZUV_ERR_NACK);
      r = device_.hash_test_accumulate(in, static_cast<uint16_t>(length));
      break;
    case wire_op::hash_test_digest: {
      uint8_t digest[32];
      if ((r = device_.hash_test_digest(digest)) == ZUV_OK) return answer(frame_type::response, op, digest, 32);
      break;
    }
    case wire_op::update_init: {
      zuv_update_status status{};
      if (length != 4) return refuse(op, ZUV_ERR_NACK);
      if ((r = device_.update_init(get_u32(in), status)) == ZUV_OK) {
        return answer(frame_type::response, op, &status, sizeof status);
      }
      break;
    }
    case wire_op::update_chunk: {
      zuv_update_status status{};
      if (length > 1024) return refuse(op, ZUV_ERR_NACK);
      if ((r = device_.update_chunk(in, static_cast<uint16_t>(length), status)) == ZUV_OK) {
        return answer(frame_type::response, op, &status, sizeof status);
      }
      break;
    }
    default:
      r = ZUV_ERR_NACK;
  }
  // The commands that answer with no payload.
  if (r == ZUV_OK) return answer(frame_type::response, op, nullptr, 0);
  refuse(op, r);
}

// Only records what is due; pending_output() has the frames made later. The request's number is
// saved because other requests may be answered before the stream ends. Zero bytes produce no data
// frame, so the closing response is sent at once.
void device_server::begin_stream(uint32_t size, bool zeros) {
  stream_sequence_ = sequence_;
  stream_offset_ = 0;
  stream_left_ = size;
  stream_zeros_ = zeros;
  if (stream_left_ == 0) answer(frame_type::response, static_cast<uint8_t>(wire_op::read_continuous), nullptr, 0);
}

void device_server::answer_forced_success(const frame& request) {
  // A success is only whole with its answer's payload, so a forced one carries zero bytes of the
  // size the operation answers with.
  const uint8_t op = request.op;
  const size_t due = answer_payload_size(request);
  const bool continuous = static_cast<wire_op>(op) == wire_op::read_continuous;
  if (continuous && request.length != 4) return refuse(op, ZUV_ERR_NACK);
  if (continuous && kind_ == link_kind::stream) return begin_stream(static_cast<uint32_t>(due), true);
  if (continuous && due > datagram_window) return refuse(op, ZUV_ERR_NACK);
  const std::vector<uint8_t> zeros(due);
  const bool in_pieces = kind_ == link_kind::datagram && (continuous || static_cast<wire_op>(op) == wire_op::start);
  if (in_pieces && due > 0) return answer_in_pieces(op, zeros.data(), due);
  answer(frame_type::response, op, zeros.data(), due);
}

// Makes one data frame, and the closing response after the last one. Each call shortens
// stream_left_ or sets it to zero on an error, which is what ends the loop in pending_output().
void device_server::produce_stream_frame() {
  const uint32_t bytes = stream_left_ < data_chunk_size ? stream_left_ : static_cast<uint32_t>(data_chunk_size);
  const uint16_t saved = sequence_;
  // answer() and refuse() number their frames from sequence_, so the stream's number is put there
  // for the time being and the current one restored at the end.
  sequence_ = stream_sequence_;
  // The device writes straight into the frame, after the header and the offset.
  uint8_t* payload = stream_frame_.data() + frame_header_size;
  int32_t r = ZUV_OK;
  if (stream_zeros_) {
    std::memset(payload + 4, 0, bytes);
  } else {
    r = device_.read_continuous(payload + 4, bytes);
  }
  if (r != ZUV_OK) {
    stream_left_ = 0;
    refuse(static_cast<uint8_t>(wire_op::read_continuous), r);
  } else {
    put_u32(payload, stream_offset_);
    output_size_ += encode_frame_in_place(frame_type::data, static_cast<uint8_t>(wire_op::read_continuous),
                                          stream_sequence_, stream_frame_.data(), 4 + bytes,
                                          output_room(max_wire_frame), false);
    stream_offset_ += bytes;
    stream_left_ -= bytes;
    if (stream_left_ == 0) answer(frame_type::response, static_cast<uint8_t>(wire_op::read_continuous), nullptr, 0);
  }
  sequence_ = saved;
}

const uint8_t* device_server::pending_output(size_t want, size_t& size) {
  size = 0;
  if (dropped_) return nullptr;
  while (output_size_ - output_start_ < want && stream_left_ > 0) produce_stream_frame();
  size = output_size_ - output_start_;
  // Cuts the output at the exact byte of the fault, even inside a frame: with a limit of 100, 90
  // sent and 30 waiting, 10 are offered.
  if (settings_.link_drop > 0 && sent_ + size >= settings_.link_drop) size = settings_.link_drop - sent_;
  return output_.get() + output_start_;
}

// `count` must not exceed the size pending_output() last returned, or output_start_ would pass
// output_size_.
void device_server::sent(size_t count) {
  output_start_ += count;
  sent_ += count;
  if (settings_.link_drop > 0 && sent_ >= settings_.link_drop) dropped_ = true;
}

void device_server::answer_in_pieces(uint8_t op, const uint8_t* bytes, size_t size) {
  uint8_t* payload = stream_frame_.data() + frame_header_size;
  // One scratch area serves all pieces, since keep_datagram() copies each and leaves the output
  // buffer alone.
  uint8_t* scratch = output_room(max_wire_frame);
  for (size_t offset = 0; offset < size; offset += datagram_piece_size) {
    const size_t piece = std::min(datagram_piece_size, size - offset);
    put_u32(payload, static_cast<uint32_t>(offset));
    std::memcpy(payload + 4, bytes + offset, piece);
    const size_t encoded = encode_frame_in_place(frame_type::data, op, sequence_, stream_frame_.data(), 4 + piece,
                                                 scratch + 1, false);
    scratch[0] = 0;
    keep_datagram(scratch, encoded + 1, static_cast<int>(offset / datagram_piece_size));
  }
  answer(frame_type::response, op, nullptr, 0);
}

void device_server::keep_datagram(const uint8_t* data, size_t size, int piece) {
  kept_.push_back({std::vector<uint8_t>(data, data + size), piece});
  // A datagram the loss fault swallows is still kept, so that a repeated request can bring it.
  if (!datagram_lost()) to_send_.push_back(kept_.size() - 1);
}

void device_server::repeat_answer(const uint8_t* bitmap) {
  // What still waits from the earlier attempt is discarded, or it would go out twice.
  to_send_.clear();
  for (size_t i = 0; i < kept_.size(); ++i) {
    const int piece = kept_[i].piece;
    // Piece 10 is bit 2 of byte 1. Entries with index -1, such as the closing response, are sent
    // on every repeat, and without a bitmap everything is.
    if (piece >= 0 && bitmap != nullptr && (bitmap[piece / 8] >> (piece % 8) & 1) != 0) continue;
    if (!datagram_lost()) to_send_.push_back(i);
  }
}

// A xorshift generator with a fixed start, so the same order of calls gives the same losses. A
// setting of 30 loses the remainders 0 to 29 of 100. It decides for datagrams in both directions.
bool device_server::datagram_lost() {
  if (settings_.link_loss == 0) return false;
  loss_state_ ^= loss_state_ << 13;
  loss_state_ ^= loss_state_ >> 17;
  loss_state_ ^= loss_state_ << 5;
  return loss_state_ % 100 < settings_.link_loss;
}

// The address returned points into kept_ and holds until a new request or session clears it.
bool device_server::next_datagram(const uint8_t*& data, size_t& size) {
  if (dropped_ || to_send_.empty()) return false;
  const kept_datagram& next = kept_[to_send_.front()];
  data = next.bytes.data();
  size = next.bytes.size();
  return true;
}

// Call only after next_datagram() returned true, with no receive() or new_session() in between:
// the front entry is taken unchecked. The drop limit counts whole datagrams here, so the one that
// reaches it still goes out complete.
void device_server::datagram_sent() {
  sent_ += kept_[to_send_.front()].bytes.size();
  to_send_.pop_front();
  if (settings_.link_drop > 0 && sent_ >= settings_.link_drop) {
    dropped_ = true;
    to_send_.clear();
  }
}

}  // namespace zuv
