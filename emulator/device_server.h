// The device's end of the wire protocol: decodes requests, runs them on a device and produces the
// answers and the stream of continuous mode. It does no I/O: the daemon moves the bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "emulator/settings.h"
#include "libzuv/device.h"
#include "libzuv/frame.h"

namespace zuv {

class device_server {
 public:
  device_server(device& served, const emulator_settings& settings);

  /// A new host: forgets a partly received request and a stream in progress.
  void new_session();
  /// Takes bytes from the host; the answers wait in the output.
  void receive(const uint8_t* data, size_t size);
  /// True while answers or stream bytes are waiting to be sent.
  bool has_output() const { return output_start_ < output_.size() || stream_left_ > 0; }
  /// Moves up to `room` bytes of output to `out`, producing stream frames as room allows.
  size_t take_output(uint8_t* out, size_t room);
  /// True once the drop fault has ended the link: the daemon closes it.
  bool link_dropped() const { return dropped_; }

 private:
  void handle(const frame& request);
  void answer(frame_type type, uint8_t op, const void* payload, size_t length);
  void refuse(uint8_t op, int32_t result);
  void produce_stream_frame();

  device& device_;
  const emulator_settings& settings_;
  frame_decoder decoder_;
  std::vector<uint8_t> output_;
  size_t output_start_ = 0;
  uint16_t sequence_ = 0;  // of the request being answered
  uint16_t stream_sequence_ = 0;
  uint32_t stream_offset_ = 0;
  uint32_t stream_left_ = 0;
  std::vector<uint8_t> chunk_;
  uint64_t answered_ = 0;
  uint64_t sent_ = 0;
  bool dropped_ = false;
  uint32_t garbage_state_ = 0x9E3779B9;
};

}  // namespace zuv
