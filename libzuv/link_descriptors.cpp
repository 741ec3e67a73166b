#include "libzuv/link_descriptors.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace zuv {

namespace {

// A fixed table of slots, so that the child's handler needs no lock and no allocation: 0 is free,
// fd + 1 an open link's descriptor, -(fd + 1) one the handler had to close outright.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> slots[max_open_links];

// Runs in the child right after fork, so only async-signal-safe calls: each registered number is
// pointed at /dev/null, which releases the child's copy of the connection or line and keeps the
// number taken, so the child's own files never land under it. Without /dev/null (the child's
// descriptor table full) the copy is closed outright and the slot says so. The handler runs before
// fork() returns in the child, so only until the child first runs does it hold its copies.
void release_in_child() {
  const int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (std::atomic<int>& slot : slots) {
    const int fd = slot.load(std::memory_order_acquire) - 1;
    if (fd < 0) continue;
    if (null_device < 0 || dup3(null_device, fd, O_CLOEXEC) < 0) {
      close(fd);
      slot.store(-(fd + 1), std::memory_order_release);
    }
  }
  if (null_device >= 0) close(null_device);
}

}  // namespace

bool register_link_descriptor(int fd) {
  static const bool handler_installed = pthread_atfork(nullptr, nullptr, release_in_child) == 0;
  if (!handler_installed || fd < 0) return false;
  for (std::atomic<int>& slot : slots) {
    int free_slot = 0;
    if (slot.compare_exchange_strong(free_slot, fd + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void close_link_descriptor(int fd) {
  bool closed_by_fork = false;
  const int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (std::atomic<int>& slot : slots) {
    const int value = slot.load(std::memory_order_acquire);
    if (value == -(fd + 1)) {  // the child's handler closed it already: the number is not ours
      closed_by_fork = true;
      slot.store(0, std::memory_order_release);
      break;
    }
    if (value != fd + 1) continue;
    if (null_device >= 0) dup3(null_device, fd, O_CLOEXEC);
    slot.store(0, std::memory_order_release);
    break;
  }
  if (null_device >= 0) close(null_device);
  if (!closed_by_fork) close(fd);
}

}  // namespace zuv
