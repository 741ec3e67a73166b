#include "symbols/binary_stdio.h"

namespace zuv::symbols {

// POSIX streams never translate line ends.
void set_binary(FILE*) {}

}  // namespace zuv::symbols
