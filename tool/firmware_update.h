// The firmware-update action: sends an image file to the device in chunks.
#pragma once

/// Maximum number of attempts for one chunk (the first and five retries).
constexpr int max_chunk_attempts = 6;

/// Updates the firmware from update_file; false after printing its error line.
bool run_firmware_update();
