// A second thread for the emulated device's large reads: it hashes chunks of a batch beside the
// caller (whoever comes first takes the next chunk). It starts on first use; without a thread
// everything is done by the caller. For the length of one large read a third, short-lived thread
// at the lowest priority maps in the pages of the host's buffer from its start on, ahead of the
// writes, so that page faults (zeroing fresh memory) are taken where a processor is free.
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

  /// The caller will write [begin, begin + size) from its start on: a thread of its own maps it in
  /// ahead (nothing when no thread is to be had). Memory already being mapped in goes on as it is.
  void prepare(uint8_t* begin, size_t size);
  /// Stops preparing; once it returns nothing touches that memory any more.
  void stop_preparing();

 private:
  bool start();
  void serve();
  bool take_chunks();
  void map_ahead(uint8_t* begin, size_t size);

  std::mutex mutex_;
  std::condition_variable changed_;
  // The hashing batch.
  const uint8_t* in_ = nullptr;
  size_t length_ = 0, count_ = 0, chunks_ = 0;
  uint8_t* out_ = nullptr;
  std::atomic<size_t> next_{0};
  uint64_t batch_ = 0, served_ = 0;  // batches shared with the helper, and finished by it
  bool helper_ok_ = true, shared_ = false;
  bool quit_ = false, started_ = false, failed_ = false;
  std::thread thread_;
  // The thread that maps in the memory of the read under way, and the word that stops it.
  std::thread preparer_;
  uintptr_t prepared_begin_ = 0, prepared_end_ = 0;  // the memory it maps in
  std::atomic<bool> stop_preparing_{false};
};

}  // namespace zuv
