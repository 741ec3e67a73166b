// Standard input and output carry bytes, not text: one file per platform (binary_stdio_posix.cpp,
// binary_stdio_win32.cpp).
#pragma once

#include <cstdio>

namespace zuv::symbols {

/// Makes `stream` (stdin or stdout) pass every byte as it is: no "\n" becomes "\r\n" or back.
void set_binary(FILE* stream);

}  // namespace zuv::symbols
