/*
 * Walks a word array one option per call, matching letters and name prefixes against a table, and
 * prints that table as usage text. A call skips operands, hands the option word to the short or
 * long scan, then rotates the words consumed in front of the skipped ones. Words before next_index
 * are thus done with, and the operands keep their order behind it. cluster_pos carries the place
 * inside a word such as -ab from one call to the next.
 */
#include "options/option_scanner.h"

#include <cstring>

namespace {

// A lone dash counts as an operand, and so does an empty word.
bool is_option_word(const char* word) { return word[0] == '-' && word[1] != '\0'; }

bool has_letters(const option_desc& row) {
  return row.short_letters != nullptr && row.short_letters[0] != '\0';
}

// Takes the word after `index` as the argument when one exists; returns how many words it consumed.
int32_t take_following_word(option_scanner* s, int32_t index) {
  if (index + 1 < s->word_count) {
    s->argument = s->words[index + 1];
    return 1;
  }
  // argument stays null here, as option_scanner_next cleared it, so a caller can tell that it is
  // missing.
  return 0;
}

// One step inside a word of clustered short letters; `text` is the word after its dash.
void option_scanner_short(option_scanner* s, const char* text) {
  const char letter = text[s->cluster_pos];
  const option_desc* row = nullptr;
  for (uint64_t r = 0; r < s->option_count && row == nullptr; ++r) {
    // strchr also finds the terminating null, hence the test on letter.
    if (has_letters(s->options[r]) && std::strchr(s->options[r].short_letters, letter) != nullptr &&
        letter != '\0') {
      row = &s->options[r];
    }
  }
  if (row == nullptr) {
    s->unrecognised_index = s->next_index;
    // Letters left in the word are dropped along with the unknown one.
    s->next_index += 1;
    s->cluster_pos = 0;
    return;
  }
  s->code = row->code;
  s->cluster_pos += 1;
  const char* rest = text + s->cluster_pos;
  if (row->arg_name == nullptr) {
    // While letters remain, next_index stays put: for -ab the first call yields a and leaves
    // cluster_pos at 1.
    if (rest[0] == '\0') {
      s->next_index += 1;
      s->cluster_pos = 0;
    }
    return;
  }
  int32_t consumed = 0;
  if (rest[0] == '=') {
    s->argument = rest + 1;
  } else {
    consumed = take_following_word(s, s->next_index);
  }
  s->next_index += 1 + consumed;
  s->cluster_pos = 0;
}

void scan_long(option_scanner* s, int32_t index) {
  const char* name = s->words[index] + 2;
  const char* equals = std::strchr(name, '=');
  const size_t typed_length = equals != nullptr ? size_t(equals - name) : std::strlen(name);
  const option_desc* row = nullptr;
  for (uint64_t r = 0; r < s->option_count && row == nullptr; ++r) {
    const char* long_name = s->options[r].long_name;
    // The first row whose name starts with the typed text wins, so table order decides between
    // names that share a prefix.
    if (long_name != nullptr && std::strlen(long_name) >= typed_length &&
        std::strncmp(long_name, name, typed_length) == 0) {
      row = &s->options[r];
    }
  }
  if (row == nullptr) {
    s->unrecognised_index = index;
    s->next_index = index + 1;
    return;
  }
  s->code = row->code;
  int32_t consumed = 0;
  if (row->arg_name != nullptr) {
    if (equals != nullptr) {
      s->argument = equals + 1;
    } else {
      consumed = take_following_word(s, index);
    }
  }
  s->next_index = index + 1 + consumed;
}

// Moves the words from `first` up to next_index - 1 in front of the `skipped` words before them.
void move_before_skipped(option_scanner* s, int32_t first, int32_t skipped) {
  // Each pass shifts the operands one place right: for a b -o x, skipped is 2 and the passes give
  // -o a b x, then -o x a b.
  for (int32_t j = first; j < s->next_index; ++j) {
    char* moving = s->words[j];
    for (int32_t k = j; k > j - skipped; --k) s->words[k] = s->words[k - 1];
    s->words[j - skipped] = moving;
  }
}

}  // namespace

void option_scanner_init(option_scanner* scanner, const option_desc* options, uint64_t option_count,
                         int32_t word_count, char** words) {
  scanner->options = options;
  scanner->option_count = option_count;
  scanner->word_count = word_count;
  scanner->words = words;
  scanner->next_index = 1;
  scanner->cluster_pos = 0;
  scanner->end_of_options = false;
}

bool option_scanner_next(option_scanner* s) {
  s->code = '?';
  s->argument = nullptr;
  const int32_t start = s->next_index;
  if (s->end_of_options) return false;

  // The null entry ends this loop, not word_count.
  int32_t i = start;
  while (s->words[i] != nullptr && !is_option_word(s->words[i])) ++i;
  if (s->words[i] == nullptr) return false;
  s->next_index = i;

  const char* word = s->words[i];
  if (word[1] != '-') {
    option_scanner_short(s, word + 1);
  } else if (word[2] == '\0') {
    s->end_of_options = true;
  } else {
    scan_long(s, i);
  }

  const int32_t skipped = i - start;
  if (s->next_index > i) {
    if (skipped > 0) {
      move_before_skipped(s, i, skipped);
      s->next_index -= skipped;
    }
  } else {
    // Reached at "--" or with letters left in a cluster. Going back to start lets the next call
    // skip the same operands and find the word again, and keeps them in the range left over at the
    // end.
    s->next_index = start;
  }
  return !s->end_of_options;
}

int option_scanner_code(const option_scanner* scanner) {
  // Without the cast, a code above 127 would come out negative where char is signed.
  return static_cast<unsigned char>(scanner->code);
}

const char* option_scanner_argument(const option_scanner* scanner) { return scanner->argument; }

namespace {

// With letters or a long name the estimate is 4 more than gets printed: letters ab and name all
// print 13 characters and count as 17.
size_t row_estimate(const option_desc& row) {
  const size_t long_length = row.long_name != nullptr ? std::strlen(row.long_name) : 0;
  size_t estimate;
  if (has_letters(row)) {
    estimate = 4 * std::strlen(row.short_letters) + 2;
    if (row.long_name != nullptr) estimate += 4 + long_length;
  } else {
    estimate = row.long_name != nullptr ? long_length + 6 : 4;
  }
  if (row.arg_name != nullptr) estimate += std::strlen(row.arg_name) + 1;
  return estimate;
}

}  // namespace

void option_print_usage(const option_desc* options, uint64_t option_count, FILE* out) {
  size_t width = 20;
  for (uint64_t r = 0; r < option_count; ++r) {
    const size_t estimate = row_estimate(options[r]);
    if (estimate > width) width = estimate;
  }
  for (uint64_t r = 0; r < option_count; ++r) {
    const option_desc& row = options[r];
    std::fputs("  ", out);
    // Leaves out the two leading spaces; still 0 at the long name means that no comma is needed.
    int printed = 0;
    if (has_letters(row)) {
      for (const char* letter = row.short_letters; *letter != '\0'; ++letter) {
        printed += std::fprintf(out, letter == row.short_letters ? "-%c" : ", -%c", *letter);
      }
    }
    if (row.long_name != nullptr) {
      printed += std::fprintf(out, printed == 0 ? "--%s" : ", --%s", row.long_name);
    }
    if (row.arg_name != nullptr) printed += std::fprintf(out, "=%s", row.arg_name);
    for (; size_t(printed) < width; ++printed) std::fputc(' ', out);
    std::fputc(' ', out);
    std::fputs(row.help, out);
    std::fputc('\n', out);
  }
}
