// Table-driven command-line option scanner and usage listing.
#pragma once

#include <cstdint>
#include <cstdio>

/// One row of an option table.
struct option_desc {
  char code;                  ///< value yielded when the row is selected
  const char* short_letters;  ///< letters selecting the row; null or "" for none
  const char* long_name;      ///< long name without "--"; null for none
  const char* arg_name;       ///< argument name; non-null means the option takes an argument
  const char* help;           ///< usage text, printed as it stands
};

/// State of one scan over a word array that it reorders in place.
struct option_scanner {
  const option_desc* options;
  uint64_t option_count;
  int32_t word_count;
  char** words;
  int32_t next_index;
  int32_t cluster_pos;
  int32_t unrecognised_index;
  bool end_of_options;
  char code;
  const char* argument;
};

/// Prepares a scan of `words` (word_count entries plus a null entry) against a table.
void option_scanner_init(option_scanner* scanner, const option_desc* options, uint64_t option_count,
                         int32_t word_count, char** words);

/// Produces the next option; false when the words are used up or "--" was met.
bool option_scanner_next(option_scanner* scanner);

/// Code of the last produced option as 0..255; '?' for an unrecognised one or none.
int option_scanner_code(const option_scanner* scanner);

/// Argument of the last produced option, or null.
const char* option_scanner_argument(const option_scanner* scanner);

/// Prints one aligned usage line per row of the table to `out`.
void option_print_usage(const option_desc* options, uint64_t option_count, FILE* out);
