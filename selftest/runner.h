// The self-test runner and its report.
#pragma once

#include "device/zuv.h"

/// Runs the twenty cases against the open device and prints progress, environment and results.
void run_self_test(zuv_context* context);
