/*
 * Cuts pieces of input into symbols, carrying leftover bits or half a word from one convert call
 * to the next. Both formats pass each symbol through keep, which counts it and applies skip and
 * limit. Once the input ends, finish must be called to catch a sample cut short.
 */
#include "symbols/symbol_converter.h"

namespace zuv::symbols {

symbol_converter::symbol_converter(const conversion_settings& settings) : settings_(settings) {}

bool symbol_converter::keep() {
  if (seen_++ < settings_.skip) return false;
  return !settings_.limit || written_ < *settings_.limit;
}

size_t symbol_converter::convert(const uint8_t* in, size_t size, uint8_t* out) {
  const unsigned n = settings_.n;
  const uint32_t mask = (uint32_t{1} << n) - 1;
  const uint64_t before = written_;
  size_t i = 0;
  if (settings_.format == input_format::raw_noise) {
    for (; i < size && !done(); ++i) {
      bits_ = bits_ << 8 | in[i];
      held_ += 8;
      // With n = 3, a first byte 0xb4 (10110100) gives 5 and 5, and its last bits 00 wait for the
      // next byte.
      while (held_ >= n) {
        held_ -= n;
        if (keep()) out[written_++ - before] = static_cast<uint8_t>(bits_ >> held_ & mask);
      }
      bits_ &= (uint32_t{1} << held_) - 1;
    }
    return static_cast<size_t>(written_ - before);
  }
  for (; i < size && !done(); ++i) {
    if (!low_byte_) {
      low_byte_ = in[i];
      continue;
    }
    // Tested before keep, so a sample above 4095 stops the conversion even among the skipped ones;
    // seen_ is still its index, counted from 0.
    if (in[i] > 0x0f) {
      error_ = "sample " + std::to_string(seen_) + " (byte " + std::to_string(2 * seen_) +
               ") is above 4095: not raw samples of 12-bit codes as 16-bit little-endian words";
      break;
    }
    const uint8_t low = *low_byte_;
    low_byte_.reset();
    if (keep()) out[written_++ - before] = static_cast<uint8_t>(low & mask);
  }
  return static_cast<size_t>(written_ - before);
}

void symbol_converter::finish() {
  if (error_.empty() && low_byte_ && !done()) {
    error_ = "the input ends 1 byte into sample " + std::to_string(seen_) + ": raw samples are 2 bytes each";
  }
}

}  // namespace zuv::symbols
