/*
 * Faults pages in through madvise, and sets the calling thread's signal mask and nice value.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

#include "noise/helper_platform.h"

namespace zuv {

bool map_for_writing(void* begin, size_t size) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The start rounds up and the end down, leaving out partly covered pages: with 4096-byte pages,
  // 100 to 9000 becomes 4096 to 8192.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + size) & ~(page - 1);
  // A range without a whole page counts as success, so map_ahead() carries on.
  if (end <= first) return true;
  return madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0;
#else
  (void)begin;
  (void)size;
  return false;
#endif
}

void keep_signals_away() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void run_when_idle() {
#ifdef __linux__
  // Linux keeps a nice value per thread: this one's, not the process's.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
#endif
}

}  // namespace zuv
