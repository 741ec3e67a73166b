// Bytes as lower-case hexadecimal text and back, for comparing digests and keystreams with
// published vectors.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline std::string hex(const uint8_t* data, size_t size) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", data[i]);
    text += pair;
  }
  return text;
}

inline std::string hex(const std::vector<uint8_t>& data) { return hex(data.data(), data.size()); }

inline std::vector<uint8_t> from_hex(const std::string& text) {
  std::vector<uint8_t> data(text.size() / 2);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  }
  return data;
}
