// Console reports of the device records; each prints only when verbose output is on.
#pragma once

#include "device/zuv.h"

/// Prints the 9 status lines.
void print_status_report(const zuv_status* status);
/// Prints the 4 information lines.
void print_info_report(const zuv_info* info);
/// Prints the 12 configuration lines (bits 6 and 7 of the flag byte never show).
void print_config_report(const zuv_config* config);
/// Prints the 7 statistics lines.
void print_statistics_report(const zuv_statistics* statistics);
