#include "tool/firmware_update.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "tool/cli.h"
#include "tool/failure.h"

namespace {

constexpr size_t chunk_size = 1024;

// Size of the image by seeking to its end and back; -1 when it cannot be measured. The offsets are
// 64-bit everywhere (a long has 32 bits on Windows), so an image of 4 GiB or more is seen whole.
int64_t measure_image(FILE* file) {
#ifdef _WIN32
  if (_fseeki64(file, 0, SEEK_END) != 0) return -1;
  const int64_t size = _ftelli64(file);
  if (size < 0 || _fseeki64(file, 0, SEEK_SET) != 0) return -1;
#else
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  const int64_t size = ftello(file);
  if (size < 0 || fseeko(file, 0, SEEK_SET) != 0) return -1;
#endif
  return size;
}

// Sends one chunk, retrying a refused one; true once the device took it.
bool send_chunk(const uint8_t* data, size_t length, zuv_update_status& status) {
  for (int attempt = 0; attempt < max_chunk_attempts; ++attempt) {
    const int32_t r =
        zuv_cmd_update_chunk(&cli_state.context, data, static_cast<uint16_t>(length), &status);
    if (r == 0 && (status.status == 1 || status.status == 2)) return true;
  }
  return false;
}

// Sends the image until the device wants no more or the file ends; false after an error line.
bool send_image(FILE* file, const char* path, uint32_t& remaining) {
  uint8_t chunk[chunk_size];
  zuv_update_status status{};
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, file);
    // A read error must not look like the end of the image: part of it would be sent as all.
    if (std::ferror(file)) return action_failed_on_file("ERROR: reading file %s\n", path);
    if (n == 0) return true;
    if (!send_chunk(chunk, n, status)) {
      std::printf("ERROR Update\n");
      return false;
    }
    if (cli_state.verbose) {
      std::printf("Chunk len %d written, Update status %d, remaining %d\n", static_cast<int>(n),
                  status.status, static_cast<int>(status.remaining));
    }
    remaining = static_cast<uint32_t>(status.remaining);
    if (remaining == 0) return true;
  }
}

}  // namespace

bool run_firmware_update() {
  const char* path = cli_state.update_file;
  // Only a regular file has a size to announce (a directory measures as anything, and opening a
  // FIFO would wait for a writer); symlinks are followed to what they name.
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(path, ignored)) {
    return action_failed_on_file("ERROR: opening file %s\n", path);
  }
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return action_failed_on_file("ERROR: opening file %s\n", path);
  const int64_t size = measure_image(file);
  // The device takes a 32-bit size: a larger image would be announced as its low 32 bits.
  if (size < 0 || static_cast<unsigned long long>(size) > std::numeric_limits<uint32_t>::max()) {
    std::fclose(file);
    return action_failed_on_file("ERROR: opening file %s\n", path);
  }
  if (cli_state.verbose) std::printf("Initialize update, FW image size %d bytes\n", static_cast<int>(size));

  zuv_update_status status{};
  if (zuv_cmd_update_init(&cli_state.context, static_cast<uint32_t>(size), &status) != 0) {
    std::fclose(file);
    std::printf("ERROR initialize update\n");
    return false;
  }
  uint32_t remaining = static_cast<uint32_t>(size);
  const bool sent = send_image(file, path, remaining);
  std::fclose(file);
  if (!sent) return false;
  if (remaining != 0) {
    std::printf("ERROR: FW update fail\n");
    return false;
  }
  std::printf("FW UPDATED!\n");
  return true;
}
