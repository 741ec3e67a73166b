// A link to a device: a byte stream (a serial line, a TCP connection) or datagrams (UDP). Platform
// code lives in link_posix.cpp and link_win32.cpp; everything above it sees only this interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zuv {

using link_clock = std::chrono::steady_clock;

/// What a link has done, for tests and diagnostics.
struct link_counters {
  uint64_t read_calls = 0;  ///< read system calls that returned data
  size_t largest_read = 0;  ///< most bytes asked of one read call
};

class link {
 public:
  virtual ~link() = default;
  /// Writes every byte before `deadline`: 0, ZUV_ERR_TIMEOUT or ZUV_ERR_LINK.
  virtual int32_t write_all(const uint8_t* data, size_t size, link_clock::time_point deadline) = 0;
  /// Reads between 1 and `size` bytes in one read call once some arrive before `deadline`: the
  /// count, ZUV_ERR_TIMEOUT, or ZUV_ERR_LINK when the link failed or the other side closed it.
  virtual long read_some(uint8_t* buffer, size_t size, link_clock::time_point deadline) = 0;
  virtual link_counters counters() const = 0;
  /// True when each write is one datagram and each read returns one, which may be lost: a
  /// datagram link reads into a buffer of any datagram's size, and requests are repeated.
  virtual bool datagrams() const { return false; }
};

/// Opens a serial device in raw mode, exclusively; 0 or an open failure result.
int32_t open_serial_link(const std::string& path, std::unique_ptr<link>& opened);

/// Connects to HOST:PORT over TCP within `timeout`; 0 or an open failure result.
int32_t open_tcp_link(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                      std::unique_ptr<link>& opened);

/// Opens a UDP socket connected to HOST:PORT, so that only datagrams from there are heard; 0 or
/// an open failure result.
int32_t open_udp_link(const std::string& host, uint16_t port, std::unique_ptr<link>& opened);

#ifndef _WIN32
/// Wraps a connected stream file descriptor (a socketpair end, for tests); takes ownership.
std::unique_ptr<link> link_from_descriptor(int fd);
#endif

}  // namespace zuv
