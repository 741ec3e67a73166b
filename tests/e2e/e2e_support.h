// Shared pieces of the end-to-end tests: the binaries, a scratch directory, file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

// Tests compare whole outputs with this text in front, so it must match the tool's banner byte for
// byte. Its two lines are the leading 2u in the line counts.
inline const std::string banner =
    "#### ZUV command-line tool ####\n"
    "#### zuv-cli, free software provided as is, without warranty ####\n";

inline process_result zuv_cli(const std::vector<std::string>& arguments) {
  return run_process(ZUV_CLI_PATH, arguments);
}

/// A fixture with a fresh scratch directory.
class e2e : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, which
    // afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "zuv-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  std::string path(const std::string& name) const { return (root / name).string(); }

  /// A file of `size` pseudo-random bytes.
  std::string make_file(const std::string& name, size_t size) const {
    std::string bytes(size, '\0');
    // The seed comes from the size alone: files of equal size have equal bytes, on every run.
    uint32_t x = static_cast<uint32_t>(size) * 2654435761u + 7;
    for (char& c : bytes) {
      x = x * 1103515245u + 12345u;
      // Bits 23 to 30 are used because the low bits of such a generator repeat after short
      // periods.
      c = static_cast<char>(x >> 23);
    }
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }

  static std::string contents(const std::string& file) {
    // A file that cannot be opened reads as an empty string, so absence has to be checked
    // separately.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  /// The SHA-256 of a file as sha256sum computes it, in upper case.
  static std::string sha256sum(const std::string& file) {
    const process_result reference = run_process("/usr/bin/sha256sum", {file});
    // sha256sum prints 64 hex digits, then the file's name.
    std::string digest = reference.output.substr(0, 64);
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
  }

  std::filesystem::path root;
};

// Text after the last newline is dropped, and blank lines are kept as empty strings.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}
