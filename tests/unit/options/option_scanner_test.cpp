/*
 * Scans lists of words with the tool's own option table and prints usage listings, comparing exact
 * results. The scanner tests hand over a mutable array of word pointers, step until
 * option_scanner_next returns false, and then look at what was yielded and where the words ended
 * up. The usage tests capture what option_print_usage writes to stdout, so they fix the column
 * arithmetic as well as the wording.
 */
#include "options/option_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/tool/tool_run.h"
#include "tool/cli.h"

namespace {

// What one scan over the tool's table yields: each option as its code, "=ARG" when it has an
// argument, and the words and next_index afterwards.
struct scan_case {
  std::vector<std::string> words;  // after the program name
  std::vector<std::string> yields;
  std::vector<std::string> words_after;  // empty: not checked
  int next_index_after;                  // -1: not checked
};

// A null argument and an empty one must stay apart: "--out-file=" gives "o=", while "--out-file"
// as the last word gives just "o".
std::string describe(const option_scanner& s) {
  std::string text(1, static_cast<char>(option_scanner_code(&s)));
  if (option_scanner_argument(&s) != nullptr) text += std::string("=") + option_scanner_argument(&s);
  return text;
}

// In the second row the options and their argument move to indexes 1 to 3, behind the program
// name, so next_index 4 is that of "a", the first other word. Within a word, an argument joins a
// short option only after '=': "-r100" followed by "7" yields r=7, and "-ov" followed by "FILE"
// yields o=FILE and no v.
const scan_case scan_cases[] = {
    {{}, {}, {}, 1},
    {{"a", "-s", "b", "-r", "5", "c"}, {"s", "r=5"}, {"-s", "-r", "5", "a", "b", "c"}, 4},
    {{"-sfg"}, {"s", "f", "g"}, {}, 2},
    {{"a", "-sf"}, {"s", "f"}, {"-sf", "a"}, 2},
    {{"-s=x"}, {"s", "?"}, {}, -1},
    {{"-sqf"}, {"s", "?"}, {}, -1},
    {{"-r=100"}, {"r=100"}, {}, -1},
    {{"-r100", "7"}, {"r=7"}, {}, -1},
    {{"-r100"}, {"r"}, {}, -1},
    {{"-ov", "FILE"}, {"o=FILE"}, {}, -1},
    {{"-o", "-v"}, {"o=-v"}, {}, -1},
    {{"--out-file="}, {"o="}, {}, -1},
    {{"--out-file"}, {"o"}, {}, -1},
    {{"--get-status=yes"}, {"s"}, {}, -1},
    {{"--get"}, {"s"}, {}, -1},
    {{"--h"}, {"H"}, {}, -1},
    {{"--he"}, {"h"}, {}, -1},
    {{"--st", "--sto", "--startu", "1", "--t", "9"}, {"z", "u", "S=1", "m=9"}, {}, -1},
    {{"--re", "3", "--hash-t", "F"}, {"r=3", "w=F"}, {}, -1},
    {{"--get-statusx"}, {"?"}, {}, -1},
    {{"--=serial"}, {"i=serial"}, {}, -1},
    {{"-", "-s"}, {"s"}, {"-s", "-"}, 2},
    {{"-s", "--", "-f"}, {"s"}, {}, -1},
    {{"x", "-d", "emu", "y", "--timeout", "5", "z"}, {"d=emu", "m=5"},
     {"-d", "emu", "--timeout", "5", "x", "y", "z"}, 5},
};

TEST(option_scanner, yields_options_and_moves_other_words_behind_them) {
  for (const scan_case& c : scan_cases) {
    // storage owns the characters and must be complete before the pointers are taken, since
    // growing it could move the strings and leave words dangling.
    std::vector<std::string> storage{"prog"};
    storage.insert(storage.end(), c.words.begin(), c.words.end());
    std::vector<char*> words;
    for (std::string& w : storage) words.push_back(w.data());
    // The null ends the array as in argv. It is not counted in the size given to
    // option_scanner_init, and the copy compared with words_after leaves it out.
    words.push_back(nullptr);
    SCOPED_TRACE(testing::PrintToString(c.words));

    option_scanner s;
    option_scanner_init(&s, option_table, option_count, static_cast<int32_t>(storage.size()), words.data());
    std::vector<std::string> yielded;
    while (option_scanner_next(&s)) yielded.push_back(describe(s));
    EXPECT_EQ(yielded, c.yields);
    // After the end, the code is '?' with no argument, and the scan stays ended.
    EXPECT_EQ(option_scanner_code(&s), '?');
    EXPECT_EQ(option_scanner_argument(&s), nullptr);
    EXPECT_FALSE(option_scanner_next(&s));
    if (!c.words_after.empty()) {
      std::vector<std::string> after(words.begin() + 1, words.end() - 1);
      EXPECT_EQ(after, c.words_after);
    }
    if (c.next_index_after >= 0) EXPECT_EQ(s.next_index, c.next_index_after);
  }
}

TEST(option_scanner, argument_points_into_the_word_itself) {
  std::string prog = "prog", word = "--out-file=F";
  char* words[] = {prog.data(), word.data(), nullptr};
  option_scanner s;
  option_scanner_init(&s, option_table, option_count, 2, words);
  ASSERT_TRUE(option_scanner_next(&s));
  // The two dashes, "out-file" and '=' take 2 + 8 + 1 = 11 characters, so the pointer is to the F
  // in the caller's buffer, not to a copy.
  EXPECT_EQ(option_scanner_argument(&s), word.data() + 11);
}

std::string usage_of(const option_desc* rows, uint64_t count) {
  stdout_capture capture;
  option_print_usage(rows, count, stdout);
  return capture.finish();
}

TEST(usage_listing, aligns_help_after_the_widest_row) {
  // The letters shown come from the second field, one option for each: "bc" prints as -b, -c, and
  // row 'd', which has none, shows no letter. The '%' would come out garbled if a help text were
  // used as a printf format.
  const option_desc rows[] = {
      {'a', "a", nullptr, nullptr, "short only"},
      {'b', "bc", "long-name", "ARG", "100% literal"},
      {'c', nullptr, "x", nullptr, "long only"},
      {'d', nullptr, nullptr, "V", "nothing but an argument"},
  };
  // Widest estimate: 4*2+2 + 4+9 + 3+1 = 27; help starts after 2 + 27 + 1 characters.
  EXPECT_EQ(usage_of(rows, 4),
            "  -a                          short only\n"
            "  -b, -c, --long-name=ARG     100% literal\n"
            "  --x                         long only\n"
            "  =V                          nothing but an argument\n");
}

TEST(usage_listing, narrow_table_uses_width_twenty_and_empty_table_prints_nothing) {
  const option_desc rows[] = {{'q', "q", nullptr, nullptr, "quiet"}};
  EXPECT_EQ(usage_of(rows, 1), "  -q                   quiet\n");
  EXPECT_EQ(usage_of(rows, 0), "");
}

TEST(usage_listing, tool_table_help_texts_start_at_column_forty) {
  const std::string listing = usage_of(option_table, option_count);
  size_t line_start = 0;
  for (const option_desc& row : option_table) {
    const size_t line_end = listing.find('\n', line_start);
    ASSERT_NE(line_end, std::string::npos);
    const std::string line = listing.substr(line_start, line_end - line_start);
    // Index 39 is column forty. Comparing up to the end of the line also catches anything printed
    // after the help.
    EXPECT_EQ(line.substr(39), row.help) << line;
    EXPECT_EQ(line[38], ' ');
    line_start = line_end + 1;
  }
  EXPECT_EQ(line_start, listing.size());
  EXPECT_EQ(listing.substr(0, 41), "  -i, --interface=INTERFACE            Co");
  // The widest row is followed by exactly five spaces.
  EXPECT_NE(listing.find("  -D, --adaptive-proportion=ENABLE     Enable/disable adaptive"), std::string::npos);
}

}  // namespace
