// The tool's entry point, its option table and the settings record the options fill.
#pragma once

#include <cstdint>

#include "device/zuv.h"
#include "options/option_scanner.h"

/// Settings parsed from the command line, the open device and the records read from it.
struct cli_record {
  int32_t interface;
  const char* device;
  int32_t timeout;
  int32_t max_read_size;
  zuv_context context;
  zuv_status status;
  zuv_config config;
  zuv_statistics statistics;
  zuv_info info;
  int32_t reset;
  int32_t get_config;
  int32_t get_status;
  int32_t get_statistics;
  int32_t read_size;
  int32_t continuous_mode;
  int32_t get_info;
  int32_t start;
  int32_t stop;
  uint32_t config_change_mask;
  zuv_config pending_config;
  int32_t append;
  const char* out_file;
  int32_t verbose;
  const char* hash_test_file;
  int32_t test;
  const char* update_file;
};

/// The one settings record of the run; cleared by run_cli.
extern cli_record cli_state;

constexpr uint64_t option_count = 32;

/// The tool's options in the order of the usage listing and of abbreviation lookup.
extern const option_desc option_table[option_count];

/// Runs the tool over the command line; returns the exit status (0 or 1).
int run_cli(int argc, char** argv);
