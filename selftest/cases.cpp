/*
 * Exercises an open device through the library's commands, one function to a case, with 0 meaning
 * a pass. The cases share the global context and records: a status query fills test_status, from
 * which later steps read the ready count or the start-up flag. They also share the device's mode,
 * so some cases work only after another has started continuous mode. The records have no lock, so
 * cases must run one at a time.
 */
#include "selftest/cases.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

zuv_context* test_context = nullptr;
zuv_status test_status;
zuv_info test_info;
zuv_statistics test_statistics;
zuv_config test_config;
zuv_config saved_config;
zuv_config modified_config;

// Not a constant, so a caller can shorten or lengthen the wait.
std::chrono::milliseconds startup_wait_limit{10000};

namespace {

// The cases' own verdict when the device answered but not as expected; other failures mostly pass
// the library's result through.
constexpr int32_t mismatch = -1;
constexpr int32_t no_buffer = -5;
constexpr uint32_t one_mebibyte = 0x100000;

int32_t status_query() { return zuv_cmd_get_status(test_context, &test_status); }

int32_t start_continuous() { return zuv_cmd_start(test_context, ZUV_START_CONTINUOUS, nullptr, 0); }

// A one-shot request into a buffer of exactly `size` bytes, released right after the call.
// `allocated` tells whether the buffer could be had; the result is meaningless when it could not.
int32_t one_shot(uint16_t size, bool& allocated) {
  // The exact size matters: a memory checker can then catch a library write past the requested
  // length.
  auto* buffer = static_cast<uint8_t*>(std::malloc(size));
  allocated = buffer != nullptr;
  if (!allocated) return no_buffer;
  const int32_t r = zuv_cmd_start(test_context, ZUV_START_ONE_SHOT, buffer, size);
  std::free(buffer);
  return r;
}

// A continuous read of `size` bytes; -5 when no buffer can be had.
int32_t continuous_read(uint32_t size) {
  auto* buffer = static_cast<uint8_t*>(std::malloc(size));
  if (buffer == nullptr) return no_buffer;
  const int32_t r = zuv_read_continuous(test_context, buffer, size);
  std::free(buffer);
  return r;
}

// Compares raw bytes, so the reserved bits count too and the float level must come back bit for
// bit.
bool same_config(const zuv_config& a, const zuv_config& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

void clear_test_records() {
  test_status = zuv_status{};
  test_info = zuv_info{};
  test_statistics = zuv_statistics{};
  test_config = zuv_config{};
  saved_config = zuv_config{};
  modified_config = zuv_config{};
}

int32_t test_get_status() { return status_query(); }

int32_t test_get_info() { return zuv_cmd_get_info(test_context, &test_info); }

int32_t test_get_statistics() { return zuv_cmd_get_statistics(test_context, &test_statistics); }

int32_t test_reset() {
  const int32_t r = status_query();
  // The reset is sent only to a device that answers a status query; otherwise the query's error is
  // the result.
  return r != 0 ? r : zuv_cmd_reset(test_context);
}

int32_t test_wait_startup() {
  // Polls without a pause, but gives up on a device whose start-up test never ends.
  const auto deadline = std::chrono::steady_clock::now() + startup_wait_limit;
  // The deadline is tested after the query, so the device is asked at least once even with a limit
  // of 0.
  for (;;) {
    const int32_t r = status_query();
    if (r != 0) return r;
    if (!test_status.startup_test_in_progress) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return mismatch;
  }
}

int32_t test_one_shot_sizes() {
  constexpr int max_queries = 11;
  bool any_failed = false;
  // Doubling from 1 to 1024 gives eleven sizes. A failed size is noted and the loop goes on, so
  // one run reports every size that fails.
  for (uint32_t size = 1; size <= 1024; size *= 2) {
    int queries = 0;
    do {
      status_query();
      ++queries;
    } while (static_cast<uint32_t>(test_status.ready_bytes) < size && queries < max_queries);
    // The first query is not a retry, so only a count of 2 or more is printed. After eleven
    // queries the request is made even if too few bytes are ready, and its result decides.
    if (queries > 1) std::printf("Retry for %d size: %d\n", static_cast<int>(size), queries);
    bool allocated = false;
    const int32_t r = one_shot(static_cast<uint16_t>(size), allocated);
    if (!allocated || r != 0) {
      std::printf("Fail for %d size\n", static_cast<int>(size));
      any_failed = true;
    }
  }
  return any_failed ? mismatch : 0;
}

int32_t test_one_shot_nack() {
  status_query();
  // malloc(0) may give null or a unique pointer; a null one counts as no buffer.
  bool allocated = false;
  // A request for zero bytes has to be refused: ZUV_ERR_NACK is the pass, and success or another
  // error is a mismatch.
  const int32_t r = one_shot(0, allocated);
  if (!allocated) return mismatch;
  return r == ZUV_ERR_NACK ? 0 : mismatch;
}

int32_t test_one_shot_all_available() {
  status_query();
  const uint32_t ready = static_cast<uint32_t>(test_status.ready_bytes);
  auto* buffer = static_cast<uint8_t*>(std::malloc(ready));
  // With nothing ready, malloc(0) may return null, which is not a lack of memory; the request
  // still goes out with length 0.
  if (buffer == nullptr && ready != 0) return no_buffer;
  // The request's length is 16 bits wide: a larger count reaches the library cut to its low bits.
  const int32_t r = zuv_cmd_start(test_context, ZUV_START_ONE_SHOT, buffer, static_cast<uint16_t>(ready));
  std::free(buffer);
  return r;
}

int32_t test_continuous_start_stop() {
  const int32_t r = start_continuous();
  return r != 0 ? r : zuv_cmd_stop(test_context);
}

int32_t test_continuous_start_read_stop() {
  int32_t r = start_continuous();
  if (r != 0) return r;
  r = continuous_read(one_mebibyte);
  if (r != 0) return r;
  return zuv_cmd_stop(test_context);
}

int32_t test_continuous_start() { return start_continuous(); }

// Starts nothing itself: continuous mode must already be running from an earlier case.
int32_t test_continuous_read_1k() { return continuous_read(1024); }

int32_t test_continuous_read_1m() { return continuous_read(one_mebibyte); }

int32_t test_continuous_stop() { return zuv_cmd_stop(test_context); }

int32_t test_continuous_nack() {
  int32_t r = start_continuous();
  if (r != 0) return r;
  r = continuous_read(1024);
  if (r != 0) return r;
  // While continuous mode runs the device has to refuse the status command.
  if (status_query() == 0) return mismatch;
  // A second read shows that the stream carries on after the refused command.
  r = continuous_read(1024);
  if (r != 0) return r;
  zuv_cmd_stop(test_context);
  return 0;
}

int32_t test_get_config() { return zuv_cmd_get_config(test_context, &test_config); }

int32_t test_set_config_ok() {
  int32_t r = zuv_cmd_get_config(test_context, &saved_config);
  if (r != 0) return r;
  modified_config = saved_config;
  // Flipping a single flag gives a configuration that differs from the saved one in one known
  // place, so reading it back proves that the write took effect.
  modified_config.generate_on_error = !saved_config.generate_on_error;
  r = zuv_cmd_set_config(test_context, &modified_config);
  if (r != 0) return r;
  r = zuv_cmd_get_config(test_context, &test_config);
  if (r != 0) return r;
  if (!same_config(modified_config, test_config)) return mismatch;
  // The device gets its own settings back, and a second read confirms that they arrived.
  r = zuv_cmd_set_config(test_context, &saved_config);
  if (r != 0) return r;
  r = zuv_cmd_get_config(test_context, &test_config);
  if (r != 0) return r;
  return same_config(saved_config, test_config) ? 0 : mismatch;
}

int32_t test_set_config_nack() {
  // A configuration with every field zero is one the device must refuse, so ZUV_ERR_NACK is the
  // pass here.
  const zuv_config all_zero{};
  return zuv_cmd_set_config(test_context, &all_zero) == ZUV_ERR_NACK ? 0 : mismatch;
}
