// zuv-symbols' command line: its option table and the settings it fills.
#pragma once

#include <cstdio>
#include <string>

#include "symbols/symbol_converter.h"

namespace zuv::symbols {

struct symbols_settings {
  conversion_settings conversion;
  std::string input = "-";   ///< a path, or "-" for standard input
  std::string output = "-";  ///< a path, or "-" for standard output
  bool verbose = false;
};

/// What the command line asks for.
enum class command { run, help, version, usage_error };

/// Parses the command line (the program's name first) into `settings`; on a usage error `error`
/// says what is wrong.
command parse_symbols_arguments(int argc, char** argv, symbols_settings& settings, std::string& error);

/// Prints the usage listing to `out`.
void print_symbols_usage(FILE* out);

}  // namespace zuv::symbols
