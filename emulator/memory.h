// Memory the emulated device is about to fill for its host.
#pragma once

#include <cstddef>

namespace zuv {

/// Maps in the whole pages of [begin, begin + size) ready for writing, without changing a byte,
/// so that a later write does not stop for a page fault. False when the system cannot (then the
/// writes fault the pages in themselves).
bool map_for_writing(void* begin, size_t size);

}  // namespace zuv
