// The configuration items that options change: storing a pending value and applying it.
#pragma once

#include <cstdint>

#include "device/zuv.h"

/// Stores the value of configuration option `code` in `pending` and sets its bit in `mask`;
/// false when `code` names no configuration option.
bool store_config_option(char code, const char* argument, zuv_config& pending, uint32_t& mask);

/// Copies every item of `pending` whose bit is set in `mask` into `config`; others stay as they are.
void apply_pending_config(zuv_config& config, const zuv_config& pending, uint32_t mask);
