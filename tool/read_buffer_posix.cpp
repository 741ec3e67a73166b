#include <sys/mman.h>

#include <cstdlib>

#include "tool/read_buffer.h"

namespace {
// Below this size the page faults cost little and malloc's own pages serve well.
constexpr size_t huge_page_threshold = size_t{8} << 20;
}  // namespace

uint8_t* allocate_read_buffer(size_t size) {
  if (size < huge_page_threshold) return static_cast<uint8_t*>(std::malloc(size));
  void* buffer = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  madvise(buffer, size, MADV_HUGEPAGE);  // a hint: without huge pages the buffer works all the same
#endif
  return static_cast<uint8_t*>(buffer);
}

void release_read_buffer(uint8_t* buffer, size_t size) {
  if (buffer == nullptr) return;
  if (size < huge_page_threshold) {
    std::free(buffer);
  } else {
    munmap(buffer, size);
  }
}
