/*
 * Wraps the scanner around a private copy of the word pointers, turns each code back into its
 * table row, and reports failures as text, so that operands() can read what the scan left over.
 */
#include "options/option_words.h"

option_words::option_words(const option_desc* table, size_t count, int argc, char** argv)
    : table_(table), count_(count), argc_(argc), words_(argv, argv + argc) {
  // Appended before data() is taken, as growth may move the buffer the scanner keeps pointing to.
  words_.push_back(nullptr);
  option_scanner_init(&scanner_, table, count, argc, words_.data());
}

bool option_words::next(const option_desc*& row, const char*& argument, std::string& error) {
  // error is untouched here, so it must come in empty for a caller to tell the end from a failure.
  if (!option_scanner_next(&scanner_)) return false;
  const int code = option_scanner_code(&scanner_);
  argument = option_scanner_argument(&scanner_);
  row = nullptr;
  // Of rows that share a code, the last is returned.
  for (size_t index = 0; index < count_; ++index) {
    if (table_[index].code == code) row = &table_[index];
  }
  if (row != nullptr && (row->arg_name == nullptr || argument != nullptr)) return true;
  // The word just scanned sits before the next one once the scanner has moved it.
  const int32_t index = scanner_.next_index - 1;
  error = row == nullptr
              ? std::string("unknown option: ") + (index > 0 && index < argc_ ? words_[index] : "?")
              : std::string("--") + row->long_name + " takes " + row->arg_name;
  row = nullptr;
  return false;
}

std::vector<std::string> option_words::operands() const {
  // The words that are no options end up behind them.
  std::vector<std::string> operands;
  for (int32_t index = scanner_.next_index; index < argc_; ++index) {
    if (words_[index] != nullptr && std::string(words_[index]) != "--") operands.emplace_back(words_[index]);
  }
  return operands;
}
