// A scripted fake of the device library: records every call with its arguments and answers
// with scripted results and records.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "device/zuv.h"

namespace fake_zuv {

enum class op {
  init, close, version, get_status, get_info, get_config, set_config, get_statistics, start,
  read_continuous, stop, reset, hash_test_init, hash_test_accumulate, hash_test_digest,
  update_init, update_chunk,
};

/// The operation's name without its zuv_/zuv_cmd_ prefix.
const char* op_name(op operation);

/// One recorded call.
struct call {
  op operation;
  const zuv_context* context = nullptr;
  int64_t first = 0;           ///< init: interface; start: mode; update_init: size; lengths
  int64_t second = 0;          ///< init: timeout; start/read_continuous: size
  int64_t third = 0;           ///< init: max_read_size
  std::string device;          ///< init: device name
  std::vector<uint8_t> bytes;  ///< set_config: the record; accumulate, update_chunk: the data
  bool null_buffer = false;    ///< start, read_continuous: the buffer was null
};

/// What the fake answers. Records are filled only on a zero result.
struct script {
  std::map<op, std::deque<int32_t>> results;  ///< one popped per call; 0 once empty
  std::deque<zuv_status> statuses;            ///< one per successful status call; the last repeats
  zuv_info info{};
  zuv_config config{};                        ///< returned by get_config; set_config stores into it
  bool set_config_stores = true;
  zuv_statistics statistics{};
  std::array<uint8_t, 32> digest{};
  std::deque<bool> digest_fills;  ///< one per successful digest call, the last repeats; false: left unfilled
  std::deque<zuv_update_status> update_statuses;  ///< one per successful chunk; the last repeats
  uint32_t version = 0x01020304;
};

/// Clears the script, the calls and the data counter.
void reset();
/// The script to set up before a run.
script& scripted();
/// The calls made since the last reset.
const std::vector<call>& calls();
/// The names of the calls made, in order.
std::vector<std::string> call_names();
/// Byte n of the stream of random bytes the fake serves.
uint8_t data_byte(uint64_t n);

}  // namespace fake_zuv
