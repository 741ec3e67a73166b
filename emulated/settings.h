// Settings of the emulated device, given as "key=value,key=value".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "noise/faults.h"

namespace zuv {

/// The operations whose result a setting can force, named as in the settings text.
enum class device_op {
  init,
  get_status,
  get_info,
  get_config,
  set_config,
  get_statistics,
  start,
  read_continuous,
  stop,
  reset,
  hash_test_init,
  hash_test_accumulate,
  hash_test_digest,
  update_init,
  update_chunk,
};
constexpr size_t device_op_count = 15;

/// How the emulated device behaves.
struct emulator_settings {
  /// Result that an operation returns on every call instead of running.
  std::array<std::optional<int32_t>, device_op_count> forced{};
  uint32_t startup_ms = 50;          ///< length of the start-up test after power-up and reset
  bool startup_stuck = false;        ///< the start-up test never ends
  bool continuous = false;           ///< continuous mode runs from power-up, as an earlier run left it
  uint32_t pool_size = 4096;         ///< bytes the device holds ready for one-shot requests
  uint32_t pool_rate = 16u << 20;    ///< bytes per second that refill the pool
  uint32_t fw_refusals = 0;          ///< times each firmware chunk is refused before it is taken
  uint32_t fw_short = 0;             ///< the device wants this many bytes fewer than announced
  uint32_t fw_extra = 0;             ///< the device wants this many bytes more than announced
  // Faults of the link, for a device behind zuv-emulator (the in-process device has no link).
  uint32_t link_stall = 0;           ///< after answering this many requests, answer none (0: never stall)
  uint32_t link_drop = 0;            ///< drop the link after sending this many bytes (0: never)
  uint32_t link_garbage = 0;         ///< send this many garbage bytes before each answer
  uint32_t link_loss = 0;            ///< percent of datagrams lost each way (UDP only)
  uint32_t link_rate = 0;            ///< bytes per second a byte stream carries each way (0: no limit)
  // The noise source and its health tests.
  std::optional<uint64_t> seed;      ///< seed of the noise source; without it a fresh one at each power-up
  uint32_t alpha = 20;               ///< the health tests' false-positive rate is 2^-alpha
  uint32_t sample_rate = 1u << 26;   ///< samples per second, for the nominal speed
  noise_faults faults;
};

/// Parses "key=value,..." into `settings` (defaults for keys not given); on an unknown key or a
/// malformed or out-of-range value returns false and puts the reason in `error`.
bool parse_emulator_settings(const std::string& text, emulator_settings& settings, std::string& error);

/// One line per key with its meaning, for help texts.
std::string emulator_settings_help();

}  // namespace zuv
