// The self-test cases and the device records they share.
#pragma once

#include <chrono>
#include <cstdint>

#include "device/zuv.h"

/// The open device the cases talk to; set by the runner before the first case.
extern zuv_context* test_context;

extern zuv_status test_status;
extern zuv_info test_info;
extern zuv_statistics test_statistics;
extern zuv_config test_config;
extern zuv_config saved_config;
extern zuv_config modified_config;

/// How long "Wait Startup test" polls before it gives up with -1.
extern std::chrono::milliseconds startup_wait_limit;

/// Clears the records above to zero, as they stand at program start.
void clear_test_records();

int32_t test_get_status();
int32_t test_get_info();
int32_t test_get_statistics();
int32_t test_reset();
int32_t test_wait_startup();
int32_t test_one_shot_sizes();
int32_t test_one_shot_nack();
int32_t test_one_shot_all_available();
int32_t test_continuous_start_stop();
int32_t test_continuous_start_read_stop();
int32_t test_continuous_start();
int32_t test_continuous_read_1k();
int32_t test_continuous_read_1m();
int32_t test_continuous_stop();
int32_t test_continuous_nack();
int32_t test_get_config();
int32_t test_set_config_ok();
int32_t test_set_config_nack();
