/*
 * Maps no pages and says so; the other calls do nothing.
 */
#include "noise/helper_platform.h"

namespace zuv {

bool map_for_writing(void*, size_t) { return false; }

void keep_signals_away() {}

void run_when_idle() {}

}  // namespace zuv
