// Alias tables (Walker, Vose): a draw from a discrete distribution over 2^bits values with one
// 32-bit random word and one table look-up. The word's high `bits` bits choose a column; its
// remaining low bits, read as a fraction, keep the column's own value when below the column's
// threshold and give the column's alias otherwise. Thresholds carry 32 - bits bits, so each
// probability is represented to within 2^-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zuv {

/// Several alias tables of 2^bits columns each, side by side: table t's columns are the entries
/// from t << bits on. Each entry holds the column's threshold above its alias, in 32 bits: a
/// column that always keeps its own value has the largest threshold and itself as alias.
class alias_tables {
 public:
  /// Room for `tables` tables of 2^bits columns (bits 1 to 12); their contents are unset.
  void resize(size_t tables, unsigned bits);
  /// Builds table `table` from 2^bits weights (any scale; all zero draws each column itself).
  void build(size_t table, const double* weights);

  unsigned bits() const { return bits_; }
  /// One draw from table `table` with the 32-bit word `word`.
  uint32_t draw(size_t table, uint32_t word) const {
    const uint32_t column = word >> (32 - bits_);
    const uint32_t entry = entries_[table << bits_ | column];
    return (word & fraction_mask_) < entry >> bits_ ? column : entry & column_mask_;
  }
  /// `count` draws from table 0, one per big-endian 32-bit word of `words`, into `out`.
  void draw_bytes(const uint8_t* words, size_t count, uint8_t* out) const;
  /// The entries, table after table (for vectorised draws).
  const uint32_t* entries() const { return entries_.data(); }

 private:
  unsigned bits_ = 0;
  uint32_t fraction_mask_ = 0;
  uint32_t column_mask_ = 0;
  std::vector<uint32_t> entries_;
};

/// The 32-bit big-endian word at `bytes`.
inline uint32_t load_big_endian(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace zuv
