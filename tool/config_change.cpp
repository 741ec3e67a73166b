#include "tool/config_change.h"

#include <cstdlib>
#include <cstring>

namespace {

enum class item_kind { integer, real, flag };

// One configuration item: the option that sets it, where it sits in the record and how wide it is.
// Mask bit n is row n.
struct config_item {
  char code;
  item_kind kind;
  unsigned offset;  // byte offset in zuv_config
  unsigned width;   // bytes (integer, real) or the bit number in the flag byte (flag)
};

constexpr unsigned flag_byte = 5;

constexpr config_item config_items[] = {
    {'P', item_kind::integer, 0, 1},  {'L', item_kind::real, 1, 4},
    {'S', item_kind::flag, flag_byte, 0}, {'A', item_kind::flag, flag_byte, 1},
    {'R', item_kind::flag, flag_byte, 2}, {'D', item_kind::flag, flag_byte, 3},
    {'B', item_kind::flag, flag_byte, 4}, {'G', item_kind::flag, flag_byte, 5},
    {'N', item_kind::integer, 6, 1},  {'H', item_kind::integer, 7, 1},
    {'K', item_kind::integer, 8, 2},  {'T', item_kind::integer, 10, 2},
};

unsigned char* bytes_of(zuv_config& config) { return reinterpret_cast<unsigned char*>(&config); }
const unsigned char* bytes_of(const zuv_config& config) {
  return reinterpret_cast<const unsigned char*>(&config);
}

// Writes the low `width` bytes of `value`, little-endian: the value truncated to the field.
void store_integer(unsigned char* field, unsigned width, long value) {
  const auto bits = static_cast<unsigned long>(value);
  for (unsigned i = 0; i < width; ++i) field[i] = static_cast<unsigned char>(bits >> (8 * i));
}

}  // namespace

bool store_config_option(char code, const char* argument, zuv_config& pending, uint32_t& mask) {
  for (unsigned bit = 0; bit < sizeof config_items / sizeof config_items[0]; ++bit) {
    const config_item& item = config_items[bit];
    if (item.code != code) continue;
    unsigned char* field = bytes_of(pending) + item.offset;
    switch (item.kind) {
      case item_kind::integer:
        store_integer(field, item.width, std::atoi(argument));
        break;
      case item_kind::real: {
        const float level = static_cast<float>(std::atof(argument));
        std::memcpy(field, &level, sizeof level);
        break;
      }
      case item_kind::flag:
        if (std::atoi(argument) != 0) {
          *field = static_cast<unsigned char>(*field | (1u << item.width));
        } else {
          *field = static_cast<unsigned char>(*field & ~(1u << item.width));
        }
        break;
    }
    mask |= 1u << bit;
    return true;
  }
  return false;
}

void apply_pending_config(zuv_config& config, const zuv_config& pending, uint32_t mask) {
  for (unsigned bit = 0; bit < sizeof config_items / sizeof config_items[0]; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    const config_item& item = config_items[bit];
    unsigned char* to = bytes_of(config) + item.offset;
    const unsigned char* from = bytes_of(pending) + item.offset;
    if (item.kind == item_kind::flag) {
      const unsigned flag = 1u << item.width;
      *to = static_cast<unsigned char>((*to & ~flag) | (*from & flag));
    } else {
      std::memcpy(to, from, item.width);
    }
  }
}
