// What the processor running the program offers, asked once: the noise model's vectorised loops run
// where it has AVX2 and their portable twins where it has not.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
namespace zuv {

inline bool have_avx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

}  // namespace zuv
#endif
