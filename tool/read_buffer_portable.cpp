/*
 * Takes the buffer from malloc; free needs no size and accepts null.
 */
#include <cstdlib>

#include "tool/read_buffer.h"

uint8_t* allocate_read_buffer(size_t size) { return static_cast<uint8_t*>(std::malloc(size)); }

void release_read_buffer(uint8_t* buffer, size_t) { std::free(buffer); }
