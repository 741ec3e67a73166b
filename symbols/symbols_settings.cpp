/*
 * Turns the command line into symbols_settings and a command saying what the program should do.
 * One table describes the options for both the scanner and the usage text, while
 * parse_symbols_arguments gives each option its meaning. Values are checked as the options are
 * met; the input and the required options are checked after the scan. On a usage error the
 * settings may be partly filled, and error holds the message.
 */
#include "symbols/symbols_settings.h"

#include <vector>

#include "options/option_words.h"

namespace zuv::symbols {

namespace {

// The first field is the code that the switch in parse_symbols_arguments tests: a row added
// without a case there would be listed in the usage but ignored by the parser.
const option_desc symbols_options[] = {
    {'N', "N", "n-lsbit", "LSBITS", "Symbol width in bits, the configuration's n_lsbits (1 to 8)"},
    {'P', "P", "postprocess", "PP", "What INPUT holds: 1=raw noise, 2=raw samples"},
    {'s', "s", "skip", "COUNT", "Leave out the first COUNT symbols"},
    {'n', "n", "count", "COUNT", "Write at most COUNT symbols"},
    {'o', "o", "output", "FILE", "Write to FILE instead of standard output (- for standard output)"},
    {'v', "v", "verbose", nullptr, "Say how many symbols were written, on standard error"},
    {'V', nullptr, "version", nullptr, "Print the version and exit"},
    {'h', "h", "help", nullptr, "Shows the command help"},
};

}  // namespace

void print_symbols_usage(FILE* out) {
  std::fprintf(
      out,
      "Usage: zuv-symbols -N LSBITS -P 1|2 [OPTION]... [INPUT]\n"
      "Writes the symbols of raw noise (-P 1) or raw samples (-P 2) read from INPUT (a file, or - or\n"
      "nothing for standard input) one a byte, as NIST's SP 800-90B tools read them.\n\n");
  option_print_usage(symbols_options, std::size(symbols_options), out);
}

command parse_symbols_arguments(int argc, char** argv, symbols_settings& settings, std::string& error) {
  settings = symbols_settings{};
  error.clear();
  option_words scan(std::data(symbols_options), std::size(symbols_options), argc, argv);
  bool width = false, format = false;
  const option_desc* row = nullptr;
  const char* argument = nullptr;
  // An option given twice keeps its last value: -N 4 -N 8 leaves a width of 8. Help and version
  // return as soon as they are met, so they work without -N and -P, but a bad value met earlier
  // wins.
  while (scan.next(row, argument, error)) {
    const int code = row->code;
    const std::string value = argument != nullptr ? argument : "";
    conversion_settings& conversion = settings.conversion;
    switch (code) {
      case 'N':
        // The converter relies on this range: a width of 0 would keep its bit loop from ever
        // ending, and a symbol wider than 8 bits would not fit its output byte.
        if (!whole_number(argument, conversion.n) || conversion.n < 1 || conversion.n > 8) {
          error = "--n-lsbit takes a symbol width from 1 to 8: " + value;
          return command::usage_error;
        }
        width = true;
        break;
      case 'P':
        if (value != "1" && value != "2") {
          error =
              "--postprocess takes 1 (raw noise) or 2 (raw samples); hashed output has no symbols: " + value;
          return command::usage_error;
        }
        conversion.format = value == "1" ? input_format::raw_noise : input_format::raw_samples;
        format = true;
        break;
      case 's':
        if (!whole_number(argument, conversion.skip)) {
          error = "--skip takes a number of symbols: " + value;
          return command::usage_error;
        }
        break;
      case 'n': {
        uint64_t count = 0;
        if (!whole_number(argument, count)) {
          error = "--count takes a number of symbols: " + value;
          return command::usage_error;
        }
        // Set only when the option is given, so a count of 0 (write nothing) stays distinct from
        // no limit.
        conversion.limit = count;
        break;
      }
      case 'o':
        if (value.empty()) {
          error = "--output takes a path, or - for standard output";
          return command::usage_error;
        }
        settings.output = value;
        break;
      case 'v':
        settings.verbose = true;
        break;
      case 'V':
        return command::version;
      case 'h':
        return command::help;
      default:
        break;
    }
  }
  // The loop also ends when the scanner fails, and only the error text tells that from the end of
  // the arguments.
  if (!error.empty()) return command::usage_error;
  // At most one word is no option: the input.
  const std::vector<std::string> inputs = scan.operands();
  if (inputs.size() > 1) {
    error = "one input at most, not also " + inputs[1];
    return command::usage_error;
  }
  // With no operand, settings.input keeps its default; an empty word is refused rather than taken
  // as standard input.
  if (!inputs.empty()) {
    if (inputs[0].empty()) {
      error = "the input is a path, or - for standard input";
      return command::usage_error;
    }
    settings.input = inputs[0];
  }
  // Both must be given because raw input does not say its own width or format, and a wrong guess
  // would still yield symbols.
  if (!width || !format) {
    error = "give the symbol width and what the input holds: -N LSBITS -P 1|2";
    return command::usage_error;
  }
  return command::run;
}

}  // namespace zuv::symbols
