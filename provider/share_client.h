// A connection to zuv-feed's share (docs/share.md), to the first of the configured shares that
// answers, tried in order at each connection: a socket's path, kept only when the listening side
// belongs to root or to the one user trusted besides it, or tls://HOST:PORT, kept only when the
// server's certificate chains to the configured CA and names HOST, the connection's TLS in a library
// context of its own (its random numbers never come from this provider); asked once for the
// entropy each of its bytes carries; then exact reads, the EGD blocking read for up to 255 bytes
// and the bulk read above. Every wait on it ends at the caller's deadline. Any failure closes it
// (an answer half received is abandoned), and the next use connects anew; so does the first use
// in a forked child, which leaves the connection itself to the parent. A descriptor that is no
// longer the connection's (the program closed it, and the number went to another file) is let go
// untouched. One caller at a time: the draw lock is held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "provider/draw_result.h"
#include "tls/tls_connection.h"

struct ossl_lib_ctx_st;

namespace zuv::provider {

class share_client {
 public:
  using clock = std::chrono::steady_clock;

  share_client(std::vector<std::string> shares, uid_t trusted_uid, tls::tls_files files);
  ~share_client();
  share_client(const share_client&) = delete;
  share_client& operator=(const share_client&) = delete;

  /// A connection whose share may be credited: the one kept, unless the share has closed it or
  /// sent what was not asked for since, or a new one, checked and asked for its entropy per byte.
  draw_result connect(clock::time_point deadline);

  /// The entropy per byte, in bits, that the share's bytes carry, above 0 after a connect that
  /// succeeded.
  double entropy_per_byte() const { return credit_; }

  /// Reads exactly `size` bytes into `out` over the connection.
  draw_result read(uint8_t* out, size_t size, clock::time_point deadline);

 private:
  // Connects to one share.
  draw_result connect_to(const std::string& share, clock::time_point deadline);
  draw_result connect_socket(clock::time_point deadline);
  draw_result connect_tls(clock::time_point deadline);
  // Waits for what a TLS step wants; false at the deadline.
  bool wait_for_step(tls::step step, clock::time_point deadline);
  draw_result exchange(const uint8_t* request, size_t request_size, uint8_t* answer, size_t answer_size,
                       clock::time_point deadline);
  draw_result send_all(const uint8_t* data, size_t size, clock::time_point deadline);
  draw_result receive_all(uint8_t* out, size_t size, clock::time_point deadline);
  draw_result check_peer();
  // Ends the connection at the share too; a child's copy of its parent's is only closed, and a
  // descriptor that is no longer the connection's is left as it is.
  draw_result closed(draw_result why);
  void close_connection();
  bool still_ours() const;
  bool uses_tls() const;

  const std::vector<std::string> shares_;
  const uid_t trusted_uid_;
  const tls::tls_files files_;
  std::string path_;  // the share connected to, or being connected to
  ossl_lib_ctx_st* library_ = nullptr;  // the TLS connections' own library context
  std::shared_ptr<tls::tls_context> context_;
  std::unique_ptr<tls::tls_connection> tls_;
  int fd_ = -1;
  dev_t device_ = 0;  // the connection's socket, as fstat tells it
  ino_t inode_ = 0;
  unsigned generation_ = 0;  // the process's fork generation when the connection was made
  double credit_ = 0;
};

}  // namespace zuv::provider
