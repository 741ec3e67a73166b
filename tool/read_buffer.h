// The buffer that receives random bytes: large, filled once, written once. Platform code: a
// POSIX version asks for huge pages, which cuts the cost of faulting in a buffer of a gigabyte
// several times over; elsewhere the buffer comes from malloc.
#pragma once

#include <cstddef>
#include <cstdint>

/// Allocates `size` bytes (size > 0), uninitialised; null when they cannot be had.
uint8_t* allocate_read_buffer(size_t size);

/// Releases a buffer from allocate_read_buffer of the same size.
void release_read_buffer(uint8_t* buffer, size_t size);
