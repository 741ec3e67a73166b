// The self-test table: twenty named cases in run order.
#pragma once

#include <cstdint>

/// One self-test row.
struct test_case {
  const char* name;
  int32_t (*function)();
  int32_t result;
};

constexpr int test_count = 20;

/// The rows in run and report order; the runner writes their results.
extern test_case test_table[test_count];
