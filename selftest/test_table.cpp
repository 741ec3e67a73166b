/*
 * Binds each case function to its printed name, in the order the runner calls them. The order is
 * part of the test: the separate start, read and stop rows for continuous mode depend on one
 * another.
 */
#include "selftest/test_table.h"

#include "selftest/cases.h"

// Rows and test_count change together: an extra row does not compile, while a missing one leaves a
// null function for the runner to call.
test_case test_table[test_count] = {
    {"Get status", test_get_status, 0},
    {"Get info", test_get_info, 0},
    {"Get statistics", test_get_statistics, 0},
    {"Reset", test_reset, 0},
    {"Get status after reset", test_get_status, 0},
    {"Wait Startup test", test_wait_startup, 0},
    {"One shot: 1B to 1kB", test_one_shot_sizes, 0},
    {"One shot: NACK ", test_one_shot_nack, 0},
    {"One shot: all available ", test_one_shot_all_available, 0},
    {"2nd Reset", test_reset, 0},
    {"Continuous Mode - Start and stop", test_continuous_start_stop, 0},
    {"Continuous Mode - Start, Read 1MB and Stop", test_continuous_start_read_stop, 0},
    {"Continuous Mode - Start", test_continuous_start, 0},
    {"Continuous Mode - Read 1kB", test_continuous_read_1k, 0},
    {"Continuous Mode - Read 1MB", test_continuous_read_1m, 0},
    {"Continuous Mode - Stop", test_continuous_stop, 0},
    {"Continuous Mode - Start, NACK, stop", test_continuous_nack, 0},
    {"Get configuration", test_get_config, 0},
    {"Set configuration - ok", test_set_config_ok, 0},
    {"Set configuration - NACK", test_set_config_nack, 0},
};
