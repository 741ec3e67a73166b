// What the emulated device's helper thread needs from the system.
#pragma once

#include <cstddef>

namespace zuv {

/// Maps in the whole pages of [begin, begin + size) ready for writing, without changing a byte,
/// so that a later write does not stop for a page fault. False when the system cannot (then the
/// writes fault the pages in themselves).
bool map_for_writing(void* begin, size_t size);

/// Keeps signals off the calling thread, so that they reach the thread that waits for them.
void keep_signals_away();

/// Gives the calling thread the lowest priority, where the system sets it per thread, so that it
/// runs on a processor the others leave free.
void run_when_idle();

}  // namespace zuv
