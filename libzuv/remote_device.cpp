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
      max_read_size_(std::max<size_t>(1, std::min(max_read_size, receive_buffer_size))),
      receive_buffer_(receive_buffer_size),
      send_buffer_(max_wire_frame),
      // Answers still on their way from an earlier host carry other sequence numbers.
      sequence_(static_cast<uint16_t>(link_clock::now().time_since_epoch().count())) {}

int32_t remote_device::send_request(wire_op op, const uint8_t* payload, size_t length) {
  ++sequence_;
  const size_t size = encode_frame(frame_type::request, static_cast<uint8_t>(op), sequence_, payload, length,
                                   send_buffer_.data(), true);
  return link_->write_all(send_buffer_.data(), size, link_clock::now() + timeout_);
}

int32_t remote_device::receive(const bool& done) {
  while (!done) {
    const long n = link_->read_some(receive_buffer_.data(), max_read_size_, link_clock::now() + timeout_);
    if (n < 0) return static_cast<int32_t>(n);
    decoder_.feed(receive_buffer_.data(), static_cast<size_t>(n), on_frame_);
  }
  return ZUV_OK;
}

int32_t remote_device::exchange(wire_op op, const uint8_t* request, size_t request_length, void* reply,
                                size_t reply_length) {
  if (const int32_t r = send_request(op, request, request_length); r != ZUV_OK) return r;
  bool done = false;
  int32_t result = ZUV_OK;
  on_frame_ = [&](const frame& f) {
    if (done || f.sequence != sequence_ || f.op != static_cast<uint8_t>(op)) return;  // stale
    if (f.type == frame_type::refusal) {
      result = f.length == 4 ? static_cast<int32_t>(get_u32(f.payload)) : ZUV_ERR_NACK;
    } else if (f.type != frame_type::response || (f.length != reply_length && f.length != 0)) {
      result = ZUV_ERR_PROTOCOL;
    } else if (f.length > 0) {
      std::memcpy(reply, f.payload, f.length);
    }
    done = true;
  };
  const int32_t received = receive(done);
  return received != ZUV_OK ? received : result;
}

int32_t remote_device::hello() { return exchange(wire_op::hello, nullptr, 0, nullptr, 0); }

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
  return exchange(wire_op::start, request, sizeof request, buffer, mode == 1 ? size : 0);
}

int32_t remote_device::read_continuous(uint8_t* buffer, uint32_t size) {
  uint8_t request[4];
  put_u32(request, size);
  if (const int32_t r = send_request(wire_op::read_continuous, request, sizeof request); r != ZUV_OK) return r;
  // The device streams data frames, each with the offset of its bytes, then ends with a response.
  bool done = false;
  int32_t result = ZUV_OK;
  uint32_t received = 0;
  on_frame_ = [&](const frame& f) {
    if (done || f.sequence != sequence_ || f.op != static_cast<uint8_t>(wire_op::read_continuous)) return;
    if (f.type == frame_type::data) {
      const size_t bytes = f.length >= 4 ? f.length - 4 : 0;
      // A gap, an overlap or a surplus means bytes were lost or invented: never pass them on.
      if (f.length < 4 || get_u32(f.payload) != received || bytes > size - received) {
        result = ZUV_ERR_PROTOCOL;
        done = true;
        return;
      }
      std::memcpy(buffer + received, f.payload + 4, bytes);
      received += static_cast<uint32_t>(bytes);
      return;
    }
    if (f.type == frame_type::refusal) {
      result = f.length == 4 ? static_cast<int32_t>(get_u32(f.payload)) : ZUV_ERR_NACK;
    } else if (f.type != frame_type::response || received != size) {
      result = ZUV_ERR_PROTOCOL;
    }
    done = true;
  };
  const int32_t r = receive(done);
  return r != ZUV_OK ? r : result;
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
