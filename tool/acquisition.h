// Start of continuous mode, read of random bytes, stop and reset. Each returns false after
// printing its error line; the caller closes the device.
#pragma once

#include <cstdint>

/// Largest length of one one-shot request (its length is 16 bits wide).
constexpr int32_t max_one_shot_size = 65535;

/// Starts continuous mode.
bool start_continuous_mode();
/// Reads read_size bytes and writes them to the output file or summarises them.
bool read_random_data();
/// Stops continuous mode.
bool stop_continuous_mode();
/// Resets the device.
bool reset_device();
