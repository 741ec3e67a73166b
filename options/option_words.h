// A program's words scanned against its option table, for programs that take each option as it
// comes: every option with its table row, an unknown option or a missing argument as a message,
// and, once the options are used up, the words that are no options.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <vector>

#include "options/option_scanner.h"

class option_words {
 public:
  /// Scans `argv` (`argc` words, the program's name first) against `count` rows of `table`.
  option_words(const option_desc* table, size_t count, int argc, char** argv);
  option_words(const option_words&) = delete;
  option_words& operator=(const option_words&) = delete;

  /// The next option's row and its argument (null for an option that takes none). False when the
  /// options are used up, and also, with `error` set, at an unknown option or a missing argument.
  bool next(const option_desc*& row, const char*& argument, std::string& error);
  /// The words that are no options, in order, "--" left out; complete once `next` gave false.
  std::vector<std::string> operands() const;

 private:
  const option_desc* table_;
  size_t count_;
  int argc_;
  std::vector<char*> words_;  // a copy: the scanner reorders the words it is given
  option_scanner scanner_{};
};

/// True when `text` is a whole number in decimal that fits T, stored in `value`; an empty text, a
/// sign where T has none, or anything after the digits is not.
template <typename T>
bool whole_number(const char* text, T& value) {
  const char* end = text + std::char_traits<char>::length(text);
  const auto [last, error] = std::from_chars(text, end, value);
  return text != end && error == std::errc() && last == end;
}
