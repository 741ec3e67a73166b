// zuv-feed's share as the provider's client meets it (docs/share.md), in a thread of the test: a
// UNIX stream socket that answers the entropy per byte, EGD blocking reads and bulk reads, with
// the misbehaviours a client must survive. Each connection serves a stream of its own, all of it
// recorded, with who connected and what was asked.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// How the reads that follow are answered.
enum class answer {
  full,              ///< every byte asked for
  short_then_close,  ///< all but the last byte, then the connection is closed
  short_then_hold,   ///< all but the last byte, then nothing more
  close,             ///< the connection is closed at once
  hold,              ///< nothing, the connection left open
  trickle,           ///< one byte at a time, every 50 ms
};

struct share_connection {
  pid_t peer = 0;                 ///< the process that connected
  std::vector<uint8_t> requests;  ///< the request bytes received, as they came
  std::vector<uint8_t> served;    ///< every byte of read answers sent
};

class fake_share {
 public:
  /// Listens at `path`, answering the entropy per byte with `thousandths`, and serves in a thread.
  explicit fake_share(std::string path, uint32_t thousandths = 8000);
  /// Listens at `path` and serves in the calling thread until the process is killed: for a forked
  /// child that serves as another user.
  [[noreturn]] static void serve_here(std::string path, uint32_t thousandths);
  ~fake_share();
  fake_share(const fake_share&) = delete;
  fake_share& operator=(const fake_share&) = delete;

  void set(answer how) { answer_ = how; }
  /// Closes the share's side of every connection now: the client sees their end at once.
  void drop_connections();
  /// A copy of what each connection so far saw, in the order they came.
  std::vector<share_connection> connections() const;

 private:
  struct client {
    int fd;
    size_t index;                  // its record in records_
    std::vector<uint8_t> pending;  // request bytes not yet a whole request
    size_t trickling = 0;          // bytes still to send one at a time
    uint32_t stream = 0;           // state of the connection's stream
  };
  fake_share(std::string path, uint32_t thousandths, bool in_thread);
  void serve();
  // Answers the whole requests in `c.pending`; false when the connection is to end.
  bool answer_requests(client& c);
  bool send_read(client& c, size_t size);
  void send_stream(client& c, size_t size);

  const std::string path_;
  const uint32_t thousandths_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<answer> answer_{answer::full};
  mutable std::mutex lock_;
  std::vector<client> clients_;
  std::vector<share_connection> records_;
  std::thread thread_;
};
