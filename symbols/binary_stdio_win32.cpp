/*
 * Switches a C stream to untranslated bytes on Windows, through its file descriptor.
 */
#include <fcntl.h>
#include <io.h>

#include "symbols/binary_stdio.h"

namespace zuv::symbols {

void set_binary(FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

}  // namespace zuv::symbols
