// Link throughput without the cost of fresh memory: opens a device through the device library,
// starts continuous mode, reads TOTAL bytes in continuous reads of BLOCK bytes into one buffer
// touched beforehand, stops, and prints the seconds and MB/s of the reads alone.
// Usage: zuv-link-throughput INTERFACE DEVICE MAX_READ_SIZE TOTAL BLOCK
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/zuv.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s INTERFACE DEVICE MAX_READ_SIZE TOTAL BLOCK\n", argv[0]);
    return 2;
  }
  const int32_t interface = std::atoi(argv[1]);
  const int32_t max_read_size = std::atoi(argv[3]);
  const unsigned long long total = std::strtoull(argv[4], nullptr, 10);
  const unsigned long block = std::strtoul(argv[5], nullptr, 10);
  if (block == 0 || block > 0xffffffffUL || total % block != 0) {
    std::fprintf(stderr, "TOTAL must be a multiple of a BLOCK of 1 to 2^32-1 bytes\n");
    return 2;
  }
  std::vector<uint8_t> buffer(block, 1);  // touched: no page faults inside the timed reads
  zuv_context context{};
  int32_t r = zuv_init(&context, interface, argv[2], 5000, max_read_size);
  if (r != 0) {
    std::fprintf(stderr, "zuv_init: %d\n", r);
    return 1;
  }
  if ((r = zuv_cmd_start(&context, ZUV_START_CONTINUOUS, nullptr, 0)) != 0)
    std::fprintf(stderr, "start: %d\n", r);
  const auto begin = std::chrono::steady_clock::now();
  for (unsigned long long done = 0; r == 0 && done < total; done += block) {
    if ((r = zuv_read_continuous(&context, buffer.data(), static_cast<uint32_t>(block))) != 0) {
      std::fprintf(stderr, "read: %d\n", r);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (r == 0 && (r = zuv_cmd_stop(&context)) != 0) std::fprintf(stderr, "stop: %d\n", r);
  zuv_close(&context);
  if (r != 0) return 1;
  std::printf("%.3f s %.0f MB/s\n", seconds, static_cast<double>(total) / seconds / 1e6);
  return 0;
}
