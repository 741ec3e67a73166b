// Status, information, configuration and statistics actions. Each returns false after
// printing its error line; the caller closes the device.
#pragma once

/// Reads and reports the status record.
bool query_status();
/// Reads and reports the information record.
bool query_info();
/// Reads and reports the configuration; applies and writes the pending changes when any.
bool query_and_change_config();
/// Reads and reports the statistics record.
bool query_statistics();
