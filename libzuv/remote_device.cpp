#include "libzuv/remote_device.h"

#include <algorithm>
#include <cstring>

namespace zuv {

namespace {
constexpr size_t receive_buffer_size = 1 << 20;
}  // namespace

remote_device::remote_device(std::unique_ptr<link> connection, std::chrono::milliseconds timeout,
                             size_t max_read_size)
    : link_(std::move(connection)),
      timeout_(timeout),
      // A datagram is read whole whatever its size, or its tail would be lost.
      max_read_size_(link_->datagrams() ? receive_buffer_size
                                        : std::max<size_t>(1, std::min(max_read_size, receive_buffer_size))),
      datagrams_(link_->datagrams()),
      receive_buffer_(receive_buffer_size),
      send_buffer_(max_wire_frame),
      // Answers still on their way from an earlier host carry other sequence numbers.
      sequence_(static_cast<uint16_t>(link_clock::now().time_since_epoch().count())) {}

int32_t remote_device::send_request(wire_op op, const uint8_t* payload, size_t length, bool again) {
  if (lost_) return ZUV_ERR_TIMEOUT;
  if (!again) ++sequence_;
  awaited_op_ = op;
  credited_ = 0;
  const size_t size = encode_frame(frame_type::request, static_cast<uint8_t>(op), sequence_, payload, length,
                                   send_buffer_.data(), true);
  const int32_t written =
      link_->write_all(send_buffer_.data(), size, std::min(link_clock::now() + timeout_, call_deadline_));
  restart_clock();  // the wait for the answer starts once the request is out
  return written;
}

void remote_device::begin_call(uint64_t bytes) {
  // A device that keeps making progress, however slowly, still ends the call: a data frame of one
  // byte each timeout would otherwise hold a read for as long as the device likes.
  const auto sendings = datagrams_ ? datagram_tries : 1;
  call_deadline_ =
      link_clock::now() + timeout_ * sendings + std::chrono::microseconds(bytes * 1000000 / slowest_rate);
}

void remote_device::restart_clock() {
  progress_deadline_ = deadline_ = std::min(link_clock::now() + timeout_, call_deadline_);
}

void remote_device::take_back_credit() {
  credited_ = 0;
  deadline_ = progress_deadline_;
}

int32_t remote_device::receive(const bool& done, size_t largest_payload) {
  // Bytes that arrive do not move the deadline by themselves: a frame handler that sees progress
  // does, and so does a frame of the awaited answer that grows, so a device that sends garbage,
  // stale frames, frames that never check or nothing at all fails the wait after a bounded time.
  while (!done) {
    const long n = link_->read_some(receive_buffer_.data(), max_read_size_, deadline_);
    if (n < 0) return static_cast<int32_t>(n);
    const uint64_t ended = decoder_.ended();
    decoder_.feed(receive_buffer_.data(), static_cast<size_t>(n), on_frame_);
    // A frame ended: the handler has counted what it was worth; the time its bytes bought ends.
    if (decoder_.ended() != ended) take_back_credit();
    if (!done) credit_unfinished_frame(largest_payload);
    if (!done && link_clock::now() >= deadline_) return ZUV_ERR_TIMEOUT;
  }
  return ZUV_OK;
}

void remote_device::credit_unfinished_frame(size_t largest_payload) {
  if (datagrams_) return;  // datagrams arrive whole: part of one is no progress
  const size_t size = decoder_.pending_size();
  frame_header header{};
  const bool awaited = decoder_.pending_header(header) && header.sequence == sequence_ &&
                       header.op == static_cast<uint8_t>(awaited_op_) &&
                       header.type >= static_cast<uint8_t>(frame_type::response) &&
                       header.type <= static_cast<uint8_t>(frame_type::data) &&
                       header.length <= largest_payload &&
                       size <= cobs_max_encoded(frame_header_size + header.length + frame_check_size);
  if (!awaited) {
    if (credited_ > 0) take_back_credit();  // it grew beyond its own header's length: a bad frame
    return;
  }
  // Time that has run out is not bought back: after a bad frame that outlasted the last real
  // progress, the next one earns nothing.
  const link_clock::time_point now = link_clock::now();
  if (size >= credited_ + progress_step && now < deadline_) {
    credited_ = size;
    deadline_ = std::min(now + timeout_, call_deadline_);
  }
}

int32_t remote_device::refusal_result(const frame& f) {
  // A refusal that carries no failure would turn into a success without the answer's data.
  if (f.length != 4) return ZUV_ERR_PROTOCOL;
  const auto result = static_cast<int32_t>(get_u32(f.payload));
  return result != ZUV_OK ? result : ZUV_ERR_PROTOCOL;
}

int32_t remote_device::settle(int32_t result) {
  if (result == ZUV_ERR_TIMEOUT) lost_ = true;
  return result;
}

int32_t remote_device::exchange(wire_op op, const uint8_t* request, size_t request_length, void* reply,
                                size_t reply_length) {
  begin_call(request_length + reply_length);
  if (const int32_t r = send_request(op, request, request_length); r != ZUV_OK) return r;
  bool done = false;
  int32_t result = ZUV_OK;
  on_frame_ = [&](const frame& f) {
    if (done || f.sequence != sequence_ || f.op != static_cast<uint8_t>(op)) return;  // stale
    if (f.type == frame_type::refusal) {
      result = refusal_result(f);
    } else if (f.type != frame_type::response || f.length != reply_length) {
      result = ZUV_ERR_PROTOCOL;  // an answer without the whole record is no answer
    } else if (f.length > 0) {
      std::memcpy(reply, f.payload, f.length);
    }
    done = true;
  };
  // A refusal carries 4 bytes.
  const size_t largest_payload = std::max<size_t>(reply_length, 4);
  for (int tries = 1;; ++tries) {
    const int32_t received = receive(done, largest_payload);
    if (received == ZUV_OK) return settle(result);
    // A lost datagram, either way: the device answers a repeat from its kept answer, so the
    // command is carried out once.
    if (received != ZUV_ERR_TIMEOUT || !datagrams_ || tries == datagram_tries || call_over()) {
      return settle(received);
    }
    if (const int32_t r = send_request(op, request, request_length, true); r != ZUV_OK) return settle(r);
  }
}

int32_t remote_device::bulk_exchange(wire_op op, const uint8_t* request, size_t request_length, uint8_t* buffer,
                                     size_t size) {
  const size_t pieces = (size + datagram_piece_size - 1) / datagram_piece_size;
  // The request, then room for the bitmap that a repeat of it carries.
  std::vector<uint8_t> repeat(request, request + request_length);
  repeat.resize(request_length + datagram_bitmap_size);
  uint8_t* have = repeat.data() + request_length;
  size_t received = 0;
  // `done`: the answer is complete or failed; `round_over`: the device sent all it had and some
  // pieces were lost on the way; `stop` is either, and ends the wait.
  bool done = false, round_over = false, stop = false, progress = false;
  int32_t result = ZUV_OK;
  on_frame_ = [&](const frame& f) {
    if (done || f.sequence != sequence_ || f.op != static_cast<uint8_t>(op)) return;  // stale
    if (f.type == frame_type::data) {
      const uint32_t offset = f.length >= 4 ? get_u32(f.payload) : 0;
      const size_t index = offset / datagram_piece_size;
      if (f.length < 4 || offset % datagram_piece_size != 0 || index >= pieces ||
          f.length - 4 != std::min(datagram_piece_size, size - offset)) {
        result = ZUV_ERR_PROTOCOL;
        done = true;
      } else if ((have[index / 8] >> (index % 8) & 1) == 0) {  // a piece seen before is not taken twice
        std::memcpy(buffer + offset, f.payload + 4, f.length - 4);
        have[index / 8] = static_cast<uint8_t>(have[index / 8] | 1 << (index % 8));
        ++received;
        progress = true;
        restart_clock();
      }
      stop = done;
      return;
    }
    if (f.type == frame_type::refusal) {
      result = refusal_result(f);
      done = true;
    } else if (f.type != frame_type::response || f.length != 0) {
      result = ZUV_ERR_PROTOCOL;
      done = true;
    } else if (received == pieces) {
      done = true;
    } else {
      round_over = true;
    }
    stop = done || round_over;
  };
  if (const int32_t r = send_request(op, request, request_length); r != ZUV_OK) return settle(r);
  for (int tries_without_progress = 0;;) {
    const int32_t r = receive(stop, 0);
    if (r != ZUV_OK && r != ZUV_ERR_TIMEOUT) return settle(r);
    if (done) return settle(result);
    if (call_over()) return settle(ZUV_ERR_TIMEOUT);
    // A round that brought nothing new is a try; a long read only fails when the device stops
    // answering, not because it loses a share of the datagrams.
    tries_without_progress = progress ? 0 : tries_without_progress + 1;
    if (tries_without_progress == datagram_tries) return settle(ZUV_ERR_TIMEOUT);
    progress = round_over = stop = false;
    if (const int32_t s = send_request(op, repeat.data(), repeat.size(), true); s != ZUV_OK) return settle(s);
  }
}

remote_device::~remote_device() {
  // Without it, the device would hold its session for this host until its idle limit.
  if (datagrams_ && greeted_) exchange(wire_op::bye, nullptr, 0, nullptr, 0);
}

int32_t remote_device::hello() {
  if (datagrams_) {
    uint8_t cookie[greeting_cookie_size];
    if (const int32_t r = exchange(wire_op::hello, nullptr, 0, cookie, sizeof cookie); r != ZUV_OK) return r;
    if (const int32_t r = exchange(wire_op::hello, cookie, sizeof cookie, nullptr, 0); r != ZUV_OK) return r;
  } else if (const int32_t r = exchange(wire_op::hello, nullptr, 0, nullptr, 0); r != ZUV_OK) {
    return r;
  }
  greeted_ = true;
  return ZUV_OK;
}

int32_t remote_device::get_status(zuv_status& status) {
  return exchange(wire_op::get_status, nullptr, 0, &status, sizeof status);
}

int32_t remote_device::get_info(zuv_info& info) { return exchange(wire_op::get_info, nullptr, 0, &info, sizeof info); }

int32_t remote_device::get_config(zuv_config& config) {
  return exchange(wire_op::get_config, nullptr, 0, &config, sizeof config);
}

int32_t remote_device::set_config(const zuv_config& config) {
  return exchange(wire_op::set_config, reinterpret_cast<const uint8_t*>(&config), sizeof config, nullptr, 0);
}

int32_t remote_device::get_statistics(zuv_statistics& statistics) {
  return exchange(wire_op::get_statistics, nullptr, 0, &statistics, sizeof statistics);
}

int32_t remote_device::start(int32_t mode, uint8_t* buffer, uint16_t size) {
  uint8_t request[6];
  put_u32(request, static_cast<uint32_t>(mode));
  request[4] = static_cast<uint8_t>(size);
  request[5] = static_cast<uint8_t>(size >> 8);
  if (datagrams_ && mode == 1 && size > 0) {
    begin_call(sizeof request + size);
    return bulk_exchange(wire_op::start, request, sizeof request, buffer, size);
  }
  return exchange(wire_op::start, request, sizeof request, buffer, mode == 1 ? size : 0);
}

int32_t remote_device::read_continuous(uint8_t* buffer, uint32_t size) {
  uint8_t request[4];
  if (datagrams_) {
    // Window by window, each complete before the next is asked for, all within one deadline.
    begin_call(uint64_t{size} + sizeof request * ((uint64_t{size} + datagram_window - 1) / datagram_window));
    uint32_t done = 0;
    do {
      const auto window = static_cast<uint32_t>(std::min<size_t>(datagram_window, size - done));
      put_u32(request, window);
      if (const int32_t r = bulk_exchange(wire_op::read_continuous, request, sizeof request, buffer + done, window);
          r != ZUV_OK) {
        return r;
      }
      done += window;
    } while (done < size);
    return ZUV_OK;
  }
  put_u32(request, size);
  begin_call(uint64_t{size} + sizeof request);
  if (const int32_t r = send_request(wire_op::read_continuous, request, sizeof request); r != ZUV_OK) {
    return settle(r);
  }
  // The device streams data frames, each with the offset of its bytes, then ends with a response.
  bool done = false;
  int32_t result = ZUV_OK;
  uint32_t received = 0;
  on_frame_ = [&](const frame& f) {
    if (done || f.sequence != sequence_ || f.op != static_cast<uint8_t>(wire_op::read_continuous)) return;
    if (f.type == frame_type::data) {
      const size_t bytes = f.length >= 4 ? f.length - 4 : 0;
      // A gap, an overlap, a surplus or an empty piece: bytes lost, invented or a device that
      // moves nothing on; never pass them on.
      if (f.length < 4 || get_u32(f.payload) != received || bytes == 0 || bytes > size - received) {
        result = ZUV_ERR_PROTOCOL;
        done = true;
        return;
      }
      std::memcpy(buffer + received, f.payload + 4, bytes);
      received += static_cast<uint32_t>(bytes);
      restart_clock();  // the stream moved on: the device has another timeout for the next piece
      return;
    }
    if (f.type == frame_type::refusal) {
      result = refusal_result(f);
    } else if (f.type != frame_type::response || f.length != 0 || received != size) {
      result = ZUV_ERR_PROTOCOL;
    }
    done = true;
  };
  const int32_t r = receive(done, 4 + std::min<size_t>(data_chunk_size, size));
  return settle(r != ZUV_OK ? r : result);
}

int32_t remote_device::stop() { return exchange(wire_op::stop, nullptr, 0, nullptr, 0); }

int32_t remote_device::reset() { return exchange(wire_op::reset, nullptr, 0, nullptr, 0); }

int32_t remote_device::hash_test_init() { return exchange(wire_op::hash_test_init, nullptr, 0, nullptr, 0); }

int32_t remote_device::hash_test_accumulate(const uint8_t* data, uint16_t length) {
  return exchange(wire_op::hash_test_accumulate, data, length, nullptr, 0);
}

int32_t remote_device::hash_test_digest(uint8_t digest[32]) {
  return exchange(wire_op::hash_test_digest, nullptr, 0, digest, 32);
}

int32_t remote_device::update_init(uint32_t image_size, zuv_update_status& status) {
  uint8_t request[4];
  put_u32(request, image_size);
  return exchange(wire_op::update_init, request, sizeof request, &status, sizeof status);
}

int32_t remote_device::update_chunk(const uint8_t* data, uint16_t length, zuv_update_status& status) {
  return exchange(wire_op::update_chunk, data, length, &status, sizeof status);
}

}  // namespace zuv
