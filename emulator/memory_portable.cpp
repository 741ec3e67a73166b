/*
 * Always reports failure, so pages fault in as they are written.
 */
#include "emulator/memory.h"

namespace zuv {

bool map_for_writing(void*, size_t) { return false; }

}  // namespace zuv
