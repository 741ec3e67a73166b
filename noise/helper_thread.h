// A second thread for the emulated device's large reads: it hashes chunks of a batch beside the
// caller (whoever comes first takes the next chunk), and while it has nothing to hash it maps in
// the pages of the host's buffer ahead of the caller's writes, so page faults do not hold up the
// generator. It starts on first use; without a thread everything is done by the caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zuv {

class helper_thread {
 public:
  helper_thread() = default;
  ~helper_thread();
  helper_thread(const helper_thread&) = delete;
  helper_thread& operator=(const helper_thread&) = delete;

  /// Starts hashing `count` messages of `length` bytes from `in` into `out` (32 bytes each). The
  /// buffers must stay until finish_hashing().
  void begin_hashing(const uint8_t* in, size_t length, size_t count, uint8_t* out);
  /// Hashes the chunks the helper has not taken and waits for its own; false when hashing failed.
  bool finish_hashing();

  /// The caller will write [begin, begin + size) from its start on: the helper maps it in ahead.
  void prepare(uint8_t* begin, size_t size);
  /// Stops preparing; once it returns the helper no longer touches that memory.
  void stop_preparing();

 private:
  bool start();
  void serve();
  bool take_chunks();

  std::mutex mutex_;
  std::condition_variable changed_;
  // The hashing batch.
  const uint8_t* in_ = nullptr;
  size_t length_ = 0, count_ = 0, chunks_ = 0;
  uint8_t* out_ = nullptr;
  std::atomic<size_t> next_{0};
  uint64_t batch_ = 0, served_ = 0;  // batches shared with the helper, and finished by it
  bool helper_ok_ = true, shared_ = false;
  // The memory to prepare, and whether the helper is preparing a step of it right now.
  uint8_t* prepare_next_ = nullptr;
  uint8_t* prepare_end_ = nullptr;
  bool preparing_ = false;
  bool quit_ = false, started_ = false, failed_ = false;
  std::thread thread_;
};

}  // namespace zuv
