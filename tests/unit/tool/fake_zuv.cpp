/*
 * Implements the zuv_ library functions in memory. Each one builds a call and hands it to
 * record(), which stores it and takes the next scripted result; outputs are filled only if that
 * result is 0. The script, the call list and the stream position are globals without locking, put
 * back by reset(), so a test scripts first, runs the tool, then reads the calls.
 */
#include "tests/unit/tool/fake_zuv.h"

#include <cstring>

namespace fake_zuv {

namespace {

script the_script;
std::vector<call> the_calls;
uint64_t bytes_served = 0;

// An operation without a script gets an empty queue here and so succeeds. With {0, -4} the first
// call returns 0, the second -4 and later ones 0.
int32_t next_result(op operation) {
  auto& queue = the_script.results[operation];
  if (queue.empty()) return 0;
  const int32_t r = queue.front();
  queue.pop_front();
  return r;
}

template <typename T>
const T& next_record(std::deque<T>& records, const T& fallback) {
  if (records.empty()) return fallback;
  if (records.size() > 1) {
    // pop_front destroys the front record, so a copy has to outlive it. The next call for the same
    // T may overwrite that copy, so callers copy the result at once. Two records A and B are given
    // out as A, B, B, since the last is not popped.
    static T current;
    current = records.front();
    records.pop_front();
    return current;
  }
  return records.front();
}

int32_t record(call c) {
  the_calls.push_back(std::move(c));
  return next_result(the_calls.back().operation);
}

void serve(uint8_t* buffer, uint64_t size) {
  // Offsets go on from earlier calls: after 100 served bytes, a request for 50 gets bytes 100 to
  // 149.
  for (uint64_t i = 0; i < size; ++i) buffer[i] = data_byte(bytes_served + i);
  bytes_served += size;
}

template <typename T>
std::vector<uint8_t> bytes_of(const T* p, size_t size = sizeof(T)) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + size);
}

}  // namespace

const char* op_name(op operation) {
  // Indexed by the value of op, so the order must match the enum; a new operation needs its name
  // at the same place.
  static const char* const names[] = {
      "init", "close", "version", "get_status", "get_info", "get_config", "set_config", "get_statistics",
      "start", "read_continuous", "stop", "reset", "hash_test_init", "hash_test_accumulate",
      "hash_test_digest", "update_init", "update_chunk"};
  return names[static_cast<int>(operation)];
}

// References to single calls dangle after the clear, while those returned by scripted() and
// calls() stay valid.
void reset() {
  the_script = script{};
  the_calls.clear();
  bytes_served = 0;
}

script& scripted() { return the_script; }

const std::vector<call>& calls() { return the_calls; }

std::vector<std::string> call_names() {
  std::vector<std::string> names;
  for (const call& c : the_calls) names.emplace_back(op_name(c.operation));
  return names;
}

// Depends on n alone, so tests can work out the expected bytes: n = 1 gives 2654435761 >> 13 =
// 324027, whose low byte is 187.
uint8_t data_byte(uint64_t n) { return static_cast<uint8_t>((n * 2654435761u) >> 13); }

}  // namespace fake_zuv

using fake_zuv::call;
using fake_zuv::op;

extern "C" {

int32_t zuv_init(zuv_context* context, int32_t interface_type, const char* device, int32_t timeout_ms,
                 int32_t max_read_size) {
  call c{op::init, context, interface_type, timeout_ms, max_read_size};
  // A std::string must not be built from a null pointer, so null is recorded as an empty name.
  c.device = device != nullptr ? device : "";
  return fake_zuv::record(std::move(c));
}

int32_t zuv_close(zuv_context* context) { return fake_zuv::record(call{op::close, context}); }

uint32_t zuv_version(void) {
  fake_zuv::record(call{op::version});
  return fake_zuv::the_script.version;
}

int32_t zuv_cmd_get_status(zuv_context* context, zuv_status* status) {
  const int32_t r = fake_zuv::record(call{op::get_status, context});
  // A failing call takes no record from the queue, so the next successful one still gets it.
  if (r == 0) *status = fake_zuv::next_record(fake_zuv::the_script.statuses, zuv_status{});
  return r;
}

int32_t zuv_cmd_get_info(zuv_context* context, zuv_info* info) {
  const int32_t r = fake_zuv::record(call{op::get_info, context});
  if (r == 0) *info = fake_zuv::the_script.info;
  return r;
}

int32_t zuv_cmd_get_config(zuv_context* context, zuv_config* config) {
  const int32_t r = fake_zuv::record(call{op::get_config, context});
  if (r == 0) *config = fake_zuv::the_script.config;
  return r;
}

int32_t zuv_cmd_set_config(zuv_context* context, const zuv_config* config) {
  call c{op::set_config, context};
  c.bytes = fake_zuv::bytes_of(config);
  const int32_t r = fake_zuv::record(std::move(c));
  // With set_config_stores false the call reports success, but a later get_config returns the old
  // record.
  if (r == 0 && fake_zuv::the_script.set_config_stores) fake_zuv::the_script.config = *config;
  return r;
}

int32_t zuv_cmd_get_statistics(zuv_context* context, zuv_statistics* statistics) {
  const int32_t r = fake_zuv::record(call{op::get_statistics, context});
  if (r == 0) *statistics = fake_zuv::the_script.statistics;
  return r;
}

int32_t zuv_cmd_start(zuv_context* context, int32_t mode, uint8_t* buffer, uint16_t size) {
  call c{op::start, context, mode, size};
  c.null_buffer = buffer == nullptr;
  const int32_t r = fake_zuv::record(std::move(c));
  // A start in mode 0 leaves the stream offset alone.
  if (r == 0 && mode == 1 && buffer != nullptr) fake_zuv::serve(buffer, size);
  return r;
}

int32_t zuv_read_continuous(zuv_context* context, uint8_t* buffer, uint32_t size) {
  call c{op::read_continuous, context, 0, size};
  c.null_buffer = buffer == nullptr;
  const int32_t r = fake_zuv::record(std::move(c));
  if (r == 0 && buffer != nullptr) fake_zuv::serve(buffer, size);
  return r;
}

int32_t zuv_cmd_stop(zuv_context* context) { return fake_zuv::record(call{op::stop, context}); }

int32_t zuv_cmd_reset(zuv_context* context) { return fake_zuv::record(call{op::reset, context}); }

int32_t zuv_cmd_hash_test_init(zuv_context* context) {
  return fake_zuv::record(call{op::hash_test_init, context});
}

int32_t zuv_cmd_hash_test_accumulate(zuv_context* context, const zuv_hash_chunk* chunk) {
  call c{op::hash_test_accumulate, context, chunk->length};
  // Copies only the first length bytes of the data, not the whole chunk.
  c.bytes = fake_zuv::bytes_of(chunk->data, chunk->length);
  return fake_zuv::record(std::move(c));
}

int32_t zuv_cmd_hash_test_digest(zuv_context* context, uint8_t digest[32]) {
  const int32_t r = fake_zuv::record(call{op::hash_test_digest, context});
  // An empty digest_fills counts as true. With false the call returns 0 yet leaves the caller's
  // buffer as it was.
  if (r == 0 && fake_zuv::next_record(fake_zuv::the_script.digest_fills, true)) {
    std::memcpy(digest, fake_zuv::the_script.digest.data(), 32);
  }
  return r;
}

int32_t zuv_cmd_update_init(zuv_context* context, uint32_t image_size, zuv_update_status* status) {
  const int32_t r = fake_zuv::record(call{op::update_init, context, image_size});
  // This answer cannot be scripted: 1 and the image size.
  if (r == 0) *status = zuv_update_status{1, static_cast<int32_t>(image_size)};
  return r;
}

int32_t zuv_cmd_update_chunk(zuv_context* context, const uint8_t* data, uint16_t length,
                             zuv_update_status* status) {
  call c{op::update_chunk, context, length};
  c.bytes = fake_zuv::bytes_of(data, length);
  const int32_t r = fake_zuv::record(std::move(c));
  // Without scripted statuses a successful chunk is answered with {2, 0}.
  if (r == 0) *status = fake_zuv::next_record(fake_zuv::the_script.update_statuses, zuv_update_status{2, 0});
  return r;
}

}  // extern "C"
