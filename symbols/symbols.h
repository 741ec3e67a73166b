// zuv-symbols: reads raw noise or raw samples of the device from a file or standard input and
// writes their symbols one a byte, for NIST's SP 800-90B entropy assessment tools.
#pragma once

namespace zuv::symbols {

/// The program: 0 when every symbol asked for was written, 1 when a file cannot be read or
/// written or the input is not what -P says, 2 on a usage error.
int run_symbols(int argc, char** argv);

}  // namespace zuv::symbols
