// Writing the read bytes to the output file, so that a failed write never costs the file what it held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>

/// How writing the output file ended.
enum class output_result { written, cannot_open, cannot_write };

/// Writes `size` bytes to `path`, in place of its content or, with `append`, after it. A regular file
/// (through symlinks) or a missing one is left as it was when the write fails; other paths (devices,
/// FIFOs, dangling symlinks) are written directly.
output_result write_output(const char* path, const uint8_t* data, size_t size, bool append);

/// A regular or missing file whose content is replaced by bytes written piece by piece: a temporary
/// file beside it takes them, and only commit() puts them in its place, so until then, and whenever
/// the replacement fails or is abandoned, the file keeps what it held and no temporary file stays.
class file_replacement {
 public:
  file_replacement() = default;
  ~file_replacement();
  file_replacement(const file_replacement&) = delete;
  file_replacement& operator=(const file_replacement&) = delete;

  /// Starts replacing `path`, which must be a regular file this process may write (through
  /// symlinks) or a missing one; false when it is not, or no temporary file can be made beside it
  /// (then write_output() is the way to write it).
  bool open(const char* path);
  /// Adds bytes after those written before; false once a write failed.
  bool write(const uint8_t* data, size_t size);
  /// Puts every byte written in place of the file's content: written, or cannot_write when a write,
  /// the close or the rename failed (the file as it was).
  output_result commit();
  /// Drops the bytes written; the file stays as it was.
  void abandon();

 private:
  FILE* file_ = nullptr;
  std::filesystem::path temporary_, target_;
  bool failed_ = false;
};
