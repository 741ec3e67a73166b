/*
 * Runs the table's cases in order against one device, stores each result in its row, then prints
 * the environment and a summary. A failed case does not stop the run. The versions come from the
 * record that the "Get info" case fills, so they read as zero if nothing filled it.
 */
#include "selftest/runner.h"

#include <cstdio>

#include "selftest/cases.h"
#include "selftest/test_table.h"

void run_self_test(zuv_context* context) {
  // The records and results start from zero on every run, as at program start.
  clear_test_records();
  for (test_case& row : test_table) row.result = 0;
  test_context = context;

  int passed = 0;
  for (int i = 0; i < test_count; ++i) {
    test_case& row = test_table[i];
    std::printf("Executing test %d of %d ...", i + 1, test_count);
    std::fflush(stdout);  // shown on a console while the case runs
    row.result = row.function();
    if (row.result == 0) ++passed;
    // The carriage return lets this line overwrite the "Executing" text.
    std::printf("\r%2d : Test \"%s\"\n", static_cast<int>(row.result), row.name);
  }

  std::printf("## TEST Environment:\n");
  std::printf(" QRNG FW version: %08X\n", static_cast<unsigned>(test_info.fw_version));
  std::printf(" QRNG core version: %08X\n", static_cast<unsigned>(test_info.core_version));
  // The precision stops at 24 characters, so the field needs no terminator.
  std::printf(" QRNG HW: %.*s\n", 24, test_info.hw_info);
  std::printf(" ZUV lib version: %08X\n", static_cast<unsigned>(zuv_version()));
  std::printf("## TEST RESULTS:\n");
  for (const test_case& row : test_table) {
    std::printf(" %s : Test \"%s\"\n", row.result == 0 ? "PASS" : "FAIL", row.name);
  }
  std::printf("Passed %d/%d\n", passed, test_count);
}
