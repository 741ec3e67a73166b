// Writing the read bytes to the output file, so that a failed write never costs the file what it held.
#pragma once

#include <cstddef>
#include <cstdint>

/// How writing the output file ended.
enum class output_result { written, cannot_open, cannot_write };

/// Writes `size` bytes to `path`, in place of its content or, with `append`, after it. A regular file
/// (through symlinks) or a missing one is left as it was when the write fails; other paths (devices,
/// FIFOs, dangling symlinks) are written directly.
output_result write_output(const char* path, const uint8_t* data, size_t size, bool append);
