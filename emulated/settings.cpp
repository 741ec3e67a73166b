/*
 * Turns a text of KEY=VALUE items separated by commas into the emulator's settings, and builds the
 * help text for them. parse_emulator_settings() splits the text and hands each item to
 * apply_setting(), which tries the noise keys, the operation names, the numbers and the flags in
 * that order; the first match decides. Operations, numbers and flags are looked up in tables,
 * while noise keys are parsed by code of their own. The first bad item ends the parsing with a
 * message in error.
 */
#include "emulated/settings.h"

#include <charconv>
#include <limits>
#include <utility>

namespace zuv {

namespace {

// A name's position is its index into settings.forced, which the device reads by device_op, so the
// names must keep the order of that enumeration.
constexpr const char* op_names[device_op_count] = {
    "init",           "get_status", "get_info", "get_config",     "set_config",
    "get_statistics", "start",      "read_continuous", "stop",     "reset",
    "hash_test_init", "hash_test_accumulate", "hash_test_digest", "update_init", "update_chunk",
};

// A numeric setting: its key, where it goes, its range and its meaning.
struct number_key {
  const char* name;
  uint32_t emulator_settings::*field;
  uint32_t max;
  const char* help;
  // Last and with a default, so that entries without a lower bound can leave it out; only alpha
  // (8) and sample_rate (1) set it.
  uint32_t min = 0;
};

constexpr number_key number_keys[] = {
    {"startup_ms", &emulator_settings::startup_ms, 3600000, "start-up test duration in ms (50)"},
    {"pool_size", &emulator_settings::pool_size, 65535, "bytes ready for one-shot requests (4096)"},
    {"pool_rate", &emulator_settings::pool_rate, std::numeric_limits<int32_t>::max(),
     "bytes per second refilling the pool (16777216)"},
    {"fw_refusals", &emulator_settings::fw_refusals, 1000, "refusals of each firmware chunk (0)"},
    {"fw_short", &emulator_settings::fw_short, std::numeric_limits<int32_t>::max(),
     "firmware bytes wanted fewer than announced (0)"},
    {"fw_extra", &emulator_settings::fw_extra, std::numeric_limits<int32_t>::max(),
     "firmware bytes wanted more than announced (0)"},
    {"link_stall", &emulator_settings::link_stall, std::numeric_limits<int32_t>::max(),
     "requests answered before the device stops answering (0: never stops)"},
    {"link_drop", &emulator_settings::link_drop, std::numeric_limits<int32_t>::max(),
     "bytes sent before the device drops the link (0: never)"},
    {"link_garbage", &emulator_settings::link_garbage, 4096, "garbage bytes sent before each answer (0)"},
    {"link_loss", &emulator_settings::link_loss, 100, "percent of datagrams lost each way, over UDP (0)"},
    {"link_rate", &emulator_settings::link_rate, std::numeric_limits<int32_t>::max(),
     "bytes per second the pseudo-terminal or TCP link carries each way, 64 at a time, as a slow serial line "
     "(0: no limit)"},
    {"alpha", &emulator_settings::alpha, 40, "health tests' false-positive rate 2^-alpha, 8 to 40 (20)", 8},
    {"sample_rate", &emulator_settings::sample_rate, std::numeric_limits<int32_t>::max(),
     "noise samples per second, for the nominal speed (67108864)", 1},
};

// Settings of the noise source that are not plain numbers of the settings record.
struct noise_key {
  const char* name;
  const char* value;
  const char* help;
};

// Serves the help text only. The keys are recognised and their ranges checked in
// apply_noise_setting(), so a new key has to be added in both places.
constexpr noise_key noise_keys[] = {
    {"seed", "N", "seed of the noise source, 0 to 2^64-1 (a fresh one from the system at each power-up)"},
    {"stuck", "CODE", "fault: every sample reads CODE, 0 to 4095"},
    {"dead_bits", "K", "fault: the K least significant bits of each code read 0, 0 to 12 (0)"},
    {"bias", "PERMILLE", "fault: the lowest code bit is forced to 1 in PERMILLE of 1000 samples (0)"},
    {"voltage", "low|high|undefined", "fault: LED off / converter saturated / flag only"},
    {"led_drift", "PPM", "fault: the LED's efficiency changes by PPM per 2^20 samples, signed (0)"},
    {"fault_at", "SAMPLE", "the faults start after this many samples since power-up (0)"},
};

// Parses a signed decimal with an optional sign.
bool parse_signed(const std::string& text, int64_t& value) {
  // std::from_chars accepts a minus sign but no plus, so one leading plus is removed first: +250
  // is parsed as 250.
  const bool plus = !text.empty() && text[0] == '+';
  const std::string digits = plus ? text.substr(1) : text;
  if (digits.empty() || digits[0] == '+') return false;
  const char* last = digits.data() + digits.size();
  const auto [end, error] = std::from_chars(digits.data(), last, value);
  return error == std::errc() && end == last;
}

// Applies a noise source setting; nullopt when `key` is none of them.
std::optional<bool> apply_noise_setting(const std::string& key, const std::string& value,
                                        emulator_settings& settings);

// An on/off setting, given as 0 or 1.
struct flag_key {
  const char* name;
  bool emulator_settings::*field;
  const char* help;
};

constexpr flag_key flag_keys[] = {
    {"startup_stuck", &emulator_settings::startup_stuck, "the start-up test never ends (0)"},
    {"continuous", &emulator_settings::continuous, "continuous mode runs from power-up (0)"},
};

template <typename T>
bool parse_number(const std::string& text, T& value) {
  const char* last = text.data() + text.size();
  // The whole text has to be the number: 12x stops before last and is refused, although value
  // already holds 12. std::from_chars itself refuses leading spaces, a plus sign, a minus sign for
  // an unsigned T, and a number too large for T.
  const auto [end, error] = std::from_chars(text.data(), last, value);
  return !text.empty() && error == std::errc() && end == last;
}

bool apply_setting(const std::string& key, const std::string& value, emulator_settings& settings,
                   std::string& error) {
  // The condition asks whether the key was a noise key at all, not whether its value was good:
  // nullopt goes on to the tables, while a contained false stops with an error.
  if (const auto applied = apply_noise_setting(key, value, settings)) {
    if (!*applied) error = "malformed or out-of-range value for " + key + ": " + value;
    return *applied;
  }
  for (size_t op = 0; op < device_op_count; ++op) {
    if (key != op_names[op]) continue;
    int32_t result = 0;
    if (!parse_number(value, result)) {
      error = "malformed result for " + key + ": " + value;
      return false;
    }
    // A forced 0 counts too: start=0 makes the device's start() report success without filling the
    // buffer.
    settings.forced[op] = result;
    return true;
  }
  for (const number_key& number : number_keys) {
    if (key != number.name) continue;
    // Parsed into a local, so that a refused value leaves the field as it was.
    uint32_t parsed = 0;
    if (!parse_number(value, parsed) || parsed > number.max || parsed < number.min) {
      error = "malformed or out-of-range value for " + key + ": " + value;
      return false;
    }
    settings.*number.field = parsed;
    return true;
  }
  for (const flag_key& flag : flag_keys) {
    if (key != flag.name) continue;
    if (value != "0" && value != "1") {
      error = key + " takes 0 or 1: " + value;
      return false;
    }
    settings.*flag.field = value == "1";
    return true;
  }
  error = "unknown setting: " + key;
  return false;
}

std::optional<bool> apply_noise_setting(const std::string& key, const std::string& value,
                                        emulator_settings& settings) {
  noise_faults& faults = settings.faults;
  if (key == "seed") {
    uint64_t seed = 0;
    if (!parse_number(value, seed)) return false;
    settings.seed = seed;
    return true;
  }
  if (key == "fault_at") return parse_number(value, faults.fault_at);
  if (key == "stuck") {
    // Wide enough, because std::from_chars refuses 65537 rather than wrapping it to 1.
    uint16_t code = 0;
    if (!parse_number(value, code) || code > 4095) return false;
    faults.stuck = code;
    return true;
  }
  if (key == "dead_bits") return parse_number(value, faults.dead_bits) && faults.dead_bits <= 12;
  if (key == "bias") return parse_number(value, faults.bias_permille) && faults.bias_permille <= 1000;
  if (key == "led_drift") {
    int64_t ppm = 0;
    // These bounds also guarantee that the value fits the int32_t it is cast to.
    if (!parse_signed(value, ppm) || ppm < -1000000 || ppm > 1000000) return false;
    faults.led_drift_ppm = static_cast<int32_t>(ppm);
    return true;
  }
  if (key == "voltage") {
    constexpr std::pair<const char*, voltage_fault> names[] = {
        {"low", voltage_fault::low}, {"high", voltage_fault::high}, {"undefined", voltage_fault::undefined}};
    for (const auto& [name, fault] : names) {
      if (value == name) {
        faults.voltage = fault;
        return true;
      }
    }
    // An unknown word gives false, not nullopt, which would have the key itself reported as an
    // unknown setting.
    return false;
  }
  return std::nullopt;
}

}  // namespace

bool parse_emulator_settings(const std::string& text, emulator_settings& settings, std::string& error) {
  // Starting from the defaults makes the result depend on the text alone. A key given twice keeps
  // its last value.
  settings = emulator_settings{};
  if (text.empty()) return true;
  size_t begin = 0;
  for (;;) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    // In seed=7,stuck=0 the comma is at 6, so the first item is seed=7 and the next begins at 7. A
    // trailing comma leaves an empty item, which has no equals sign and is refused.
    const std::string item = text.substr(begin, end - begin);
    const size_t equals = item.find('=');
    if (equals == std::string::npos) {
      error = "setting without a value: '" + item + "'";
      return false;
    }
    // The split is at the first equals sign, so a later one belongs to the value. After a failure,
    // settings still holds what the earlier items set.
    if (!apply_setting(item.substr(0, equals), item.substr(equals + 1), settings, error)) return false;
    if (end == text.size()) return true;
    begin = end + 1;
  }
}

std::string emulator_settings_help() {
  std::string help;
  // The lines come from the same table the parser searches, so a new number appears in the help by
  // itself; the flags below work alike.
  for (const number_key& number : number_keys) help += "    " + std::string(number.name) + "=N  " + number.help + "\n";
  for (const flag_key& flag : flag_keys) help += "    " + std::string(flag.name) + "=0|1  " + flag.help + "\n";
  for (const noise_key& noise : noise_keys) {
    help += "    " + std::string(noise.name) + "=" + noise.value + "  " + noise.help + "\n";
  }
  help += "    OPERATION=RESULT  the operation returns RESULT on every call; OPERATION one of:";
  for (const char* name : op_names) help += std::string(" ") + name;
  help += "\n";
  return help;
}

}  // namespace zuv
