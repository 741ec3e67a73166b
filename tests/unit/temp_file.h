// Files in a fresh temporary directory, removed with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  /// Path of `name` inside the directory.
  std::string path(const std::string& name) const { return (root_ / name).string(); }

 private:
  std::filesystem::path root_;
};

/// Writes `bytes` to `path`.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
/// Reads the whole file.
std::vector<uint8_t> read_file(const std::string& path);
/// `size` bytes of a fixed pseudo-random pattern.
std::vector<uint8_t> pattern_bytes(size_t size, uint32_t seed = 1);
