#include "noise/helper_thread.h"

#include <system_error>

#include "crypto/sha256_messages.h"
#include "noise/helper_platform.h"

namespace zuv {

namespace {
// Messages per chunk that one thread takes at a time, and the least batch worth sharing.
constexpr size_t chunk_messages = 256;
constexpr size_t shared_batch = 4 * chunk_messages;
// Memory prepared per step: one huge page, or 512 small ones.
constexpr size_t prepare_step = size_t{2} << 20;
}  // namespace

helper_thread::~helper_thread() {
  stop_preparing();
  if (!started_) return;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool helper_thread::start() {
  if (started_) return true;
  if (failed_) return false;
  try {
    thread_ = std::thread(&helper_thread::serve, this);
    started_ = true;
  } catch (const std::system_error&) {
    failed_ = true;  // no second thread to be had: the caller does everything
  }
  return started_;
}

bool helper_thread::take_chunks() {
  bool ok = true;
  for (size_t chunk; (chunk = next_.fetch_add(1, std::memory_order_relaxed)) < chunks_;) {
    const size_t first = chunk * chunk_messages;
    const size_t count = count_ - first < chunk_messages ? count_ - first : chunk_messages;
    ok = sha256_messages(in_ + first * length_, length_, count, out_ + first * 32) && ok;
  }
  return ok;
}

void helper_thread::serve() {
  keep_signals_away();
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || served_ != batch_; });
    if (quit_) return;
    lock.unlock();
    const bool ok = take_chunks();
    lock.lock();
    helper_ok_ = ok;
    served_ = batch_;
    changed_.notify_all();
  }
}

void helper_thread::map_ahead(uint8_t* begin, size_t size) {
  keep_signals_away();
  // Mapping ahead helps only where a processor would otherwise be idle (during the wait for the
  // start-up test, or while the hashing waits for noise): beside the generating threads at full
  // priority it made 1 GiB of mode 0 slower on two cores, with more system time, not less.
  // Whatever it has not mapped yet, the writes fault in themselves.
  run_when_idle();
  for (size_t done = 0; done < size && !stop_preparing_.load(std::memory_order_relaxed);) {
    const size_t step = size - done < prepare_step ? size - done : prepare_step;
    if (!map_for_writing(begin + done, step)) return;  // the system cannot: the writes fault pages in
    done += step;
  }
}

void helper_thread::begin_hashing(const uint8_t* in, size_t length, size_t count, uint8_t* out) {
  std::unique_lock lock(mutex_);
  in_ = in;
  length_ = length;
  count_ = count;
  out_ = out;
  chunks_ = (count + chunk_messages - 1) / chunk_messages;
  next_.store(0, std::memory_order_relaxed);
  shared_ = count >= shared_batch && start();
  if (!shared_) return;
  ++batch_;
  lock.unlock();
  changed_.notify_all();
}

bool helper_thread::finish_hashing() {
  const bool ok = take_chunks();
  if (!shared_) return ok;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return served_ == batch_; });
  return ok && helper_ok_;
}

void helper_thread::prepare(uint8_t* begin, size_t size) {
  const auto first = reinterpret_cast<uintptr_t>(begin);
  if (preparer_.joinable() && first >= prepared_begin_ && first + size <= prepared_end_) return;
  stop_preparing();
  stop_preparing_.store(false, std::memory_order_relaxed);
  try {
    preparer_ = std::thread(&helper_thread::map_ahead, this, begin, size);
    prepared_begin_ = first;
    prepared_end_ = first + size;
  } catch (const std::system_error&) {
    // No thread to be had: the writes fault the pages in themselves.
  }
}

void helper_thread::stop_preparing() {
  if (!preparer_.joinable()) return;
  stop_preparing_.store(true, std::memory_order_relaxed);
  preparer_.join();
}

}  // namespace zuv
