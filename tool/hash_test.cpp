#include "tool/hash_test.h"

#include <cstdio>
#include <cstring>

#include "tool/cli.h"
#include "tool/failure.h"

namespace {

constexpr size_t digest_size = 32;

// Feeds the file to the device chunk by chunk; false after printing the error line.
bool accumulate_file(FILE* file, const char* path) {
  zuv_hash_chunk chunk{};
  for (;;) {
    const size_t n = std::fread(chunk.data, 1, sizeof chunk.data, file);
    // A read error is not the end of the file: hashing part of it would report a wrong digest.
    if (std::ferror(file)) return action_failed_on_file("ERROR: reading file %s\n", path);
    if (n == 0) return true;
    chunk.length = static_cast<uint16_t>(n);
    const int32_t r = zuv_cmd_hash_test_accumulate(&cli_state.context, &chunk);
    if (r != 0) return action_failed("ERROR: HASH TEST ACCUMULATE, return=%d\n", r);
    if (n < sizeof chunk.data) return true;
  }
}

}  // namespace

bool run_hash_test() {
  uint8_t digest[digest_size] = {};
  // The device answers a digest request before any init; that answer means nothing here.
  (void)zuv_cmd_hash_test_digest(&cli_state.context, digest);

  int32_t r = zuv_cmd_hash_test_init(&cli_state.context);
  if (r != 0) return action_failed("ERROR: HASH TEST INIT, return=%d\n", r);

  const char* path = cli_state.hash_test_file;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return action_failed_on_file("ERROR: opening file %s\n", path);
  const bool fed = accumulate_file(file, path);
  std::fclose(file);
  if (!fed) return false;

  // Cleared again, so a library that reports success without filling the buffer shows zeros, never
  // the answer of the ignored call above.
  std::memset(digest, 0, sizeof digest);
  r = zuv_cmd_hash_test_digest(&cli_state.context, digest);
  if (r != 0) return action_failed("ERROR: HASH TEST DIGEST, return=%d\n", r);
  for (uint8_t byte : digest) std::printf("%02X", byte);
  std::printf("\n");
  return true;
}
