// zuv-symbols: the conversion of raw noise and raw samples into one symbol per byte, fed whole and
// a byte at a time, and the program on files with its exit statuses.
#include "symbols/symbols.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "symbols/symbol_converter.h"
#include "tests/unit/temp_file.h"

namespace {

using bytes = std::vector<uint8_t>;
using zuv::symbols::conversion_settings;
using zuv::symbols::input_format;
using zuv::symbols::symbol_converter;

constexpr input_format noise = input_format::raw_noise;
constexpr input_format samples = input_format::raw_samples;

// Four raw samples, codes 0x07f1, 0x07b1, 0x082e and 0x07f2, as 16-bit little-endian words.
const bytes four_samples = {0xf1, 0x07, 0xb1, 0x07, 0x2e, 0x08, 0xf2, 0x07};

struct converted {
  bytes symbols;
  std::string error;
};

// Converts `input` in pieces of `piece` bytes, as a stream of reads would bring it.
converted convert(const conversion_settings& settings, const bytes& input, size_t piece) {
  // One converter sees all pieces, so bits or half a sample left over from one call must carry
  // into the next.
  symbol_converter converter(settings);
  converted result;
  for (size_t at = 0; at < input.size() && !converter.done(); at += piece) {
    const size_t size = std::min(piece, input.size() - at);
    // At n = 1 each input byte gives eight symbols, the most there can be. The call returns how
    // many it wrote and the buffer is cut to that.
    bytes out(8 * size);
    out.resize(converter.convert(input.data() + at, size, out.data()));
    result.symbols.insert(result.symbols.end(), out.begin(), out.end());
  }
  // Only the end of the input shows that a sample was cut short, so error() is read after this
  // call.
  converter.finish();
  EXPECT_EQ(converter.written(), result.symbols.size());
  result.error = converter.error();
  return result;
}

TEST(symbol_converter, gives_each_symbol_of_a_known_input_one_a_byte) {
  // The settings list n, the input format, the symbols to skip and the most to write; the last two
  // may be left out.
  struct row {
    const char* name;
    conversion_settings settings;
    bytes input;
    bytes symbols;
    std::string error;  // what the message begins with, or empty
  };
  // Raw noise is read as one run of bits, high bit first: 0xb3 0x8f 0x07 at n = 3 splits into 101
  // 100 111 000 111 100 000 111. With n = 5 and one skipped, 0xff 0x00 gives 11111, which is
  // dropped, then 11100 and 00000, and the last bit is left out. A raw sample gives its low n
  // bits: 0x07f2 at n = 6 is 0x32. Once the limit is reached the rest is not judged, so a cut
  // sample there is no error.
  const row rows[] = {
      {"n=4 raw noise, high half first", {4, noise}, {0x1e, 0x2f}, {0x1, 0xe, 0x2, 0xf}, ""},
      {"n=1 raw noise, most significant bit first", {1, noise}, {0xa5}, {1, 0, 1, 0, 0, 1, 0, 1}, ""},
      {"n=3 raw noise, across bytes", {3, noise}, {0xb3, 0x8f, 0x07}, {5, 4, 7, 0, 7, 4, 0, 7}, ""},
      {"n=6 raw noise, bits too few for a symbol left out", {6, noise}, {0xfc, 0x0f}, {63, 0}, ""},
      {"n=5 raw noise, one skipped", {5, noise, 1}, {0xff, 0x00}, {28, 0}, ""},
      {"n=8 raw noise, one skipped, two at most", {8, noise, 1, 2}, {9, 8, 7, 6}, {8, 7}, ""},
      {"n=4 raw samples, the low bits", {4, samples}, four_samples, {0x1, 0x1, 0xe, 0x2}, ""},
      {"n=8 raw samples, three at most", {8, samples, 0, 3}, four_samples, {0xf1, 0xb1, 0x2e}, ""},
      {"n=6 raw samples, two skipped", {6, samples, 2}, four_samples, {0x2e, 0x32}, ""},
      {"raw samples, over 4095", {4, samples}, {0xf1, 0x07, 0x34, 0x12}, {0x1}, "sample 1 (byte 2) is above"},
      {"raw samples, cut short", {4, samples}, {0xf1, 0x07, 0xb1}, {0x1}, "the input ends 1 byte into"},
      {"raw samples, cut short past the limit", {4, samples, 0, 1}, {0xf1, 0x07, 0xb1}, {0x1}, ""},
      {"a skip beyond the input", {4, noise, 10}, {0x12, 0x34}, {}, ""},
  };
  for (const row& r : rows) {
    // Pieces of one byte split each 16-bit sample, and symbols that cross a byte, between two
    // calls.
    for (const size_t piece : {size_t{1}, r.input.size()}) {
      SCOPED_TRACE(std::string(r.name) + ", pieces of " + std::to_string(piece));
      const converted result = convert(r.settings, r.input, piece);
      EXPECT_EQ(result.symbols, r.symbols);
      // Only the beginning of the message is compared. An empty expectation would match any
      // message this way, hence the separate check for emptiness.
      EXPECT_EQ(result.error.substr(0, r.error.size()), r.error);
      EXPECT_EQ(result.error.empty(), r.error.empty()) << result.error;
    }
  }
}

// Takes the words by value because argv needs writable strings. The pointers are collected only
// after the program name is inserted, as the insertion moves the strings.
int run(std::vector<std::string> words) {
  words.insert(words.begin(), "zuv-symbols");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return zuv::symbols::run_symbols(static_cast<int>(words.size()), argv.data());
}

TEST(zuv_symbols, converts_a_file_into_a_file) {
  temp_dir dir;
  write_file(dir.path("samples.bin"), four_samples);
  // Here -P 2 selects raw samples; -P 1 below selects raw noise.
  ASSERT_EQ(run({"-N", "4", "-P", "2", "-o", dir.path("samples.sym"), dir.path("samples.bin")}), 0);
  EXPECT_EQ(read_file(dir.path("samples.sym")), (bytes{0x1, 0x1, 0xe, 0x2}));

  // A larger file than one read takes: 3 MiB of raw noise at n = 4, the first symbol skipped.
  const bytes noise_bytes = pattern_bytes(size_t{3} << 20);
  write_file(dir.path("noise.bin"), noise_bytes);
  ASSERT_EQ(run({"--n-lsbit=4", "--postprocess=1", "--skip=1", dir.path("noise.bin"), "--output",
                 dir.path("noise.sym")}),
            0);
  const bytes symbols = read_file(dir.path("noise.sym"));
  // Two symbols a byte less the skipped one: 2 * 3145728 - 1 = 6291455.
  ASSERT_EQ(symbols.size(), 2 * noise_bytes.size() - 1);
  // The skipped symbol was the high half of byte 0, so symbol 2i is the low half of byte i and
  // symbol 2i + 1 the high half of byte i + 1. The loop stops one byte early for that reason.
  for (size_t i = 0; i + 1 < noise_bytes.size(); i += 4099) {
    ASSERT_EQ(symbols[2 * i], noise_bytes[i] & 0x0f) << i;
    ASSERT_EQ(symbols[2 * i + 1], noise_bytes[i + 1] >> 4) << i;
  }
}

TEST(zuv_symbols, answers_usage_errors_with_2_and_file_errors_with_1) {
  temp_dir dir;
  write_file(dir.path("samples.bin"), four_samples);
  // Read as a little-endian sample this is 0x1234 = 4660, above the limit of 4095, so the run
  // fails in the conversion and not on opening a file.
  write_file(dir.path("words.bin"), {0x34, 0x12});
  const std::string in = dir.path("samples.bin");
  struct row {
    std::vector<std::string> words;
    int status;
  };
  // Status 2 covers missing, repeated, unknown or out-of-range arguments, including an -o without
  // its value; n must lie in 1 to 8. Status 1 covers well-formed calls that fail on the files or
  // their contents.
  const row rows[] = {
      {{"-P", "1", in}, 2},
      {{"-N", "4", in}, 2},
      {{"-N", "0", "-P", "1", in}, 2},
      {{"-N", "9", "-P", "1", in}, 2},
      {{"-N", "4", "-P", "0", in}, 2},
      {{"-N", "4", "-P", "1", "--skip", "-1", in}, 2},
      {{"-N", "4", "-P", "1", "-n", "many", in}, 2},
      {{"-N", "4", "-P", "1", "--bogus", in}, 2},
      {{"-N", "4", "-P", "1", in, in}, 2},
      {{"-N", "4", "-P", "1", "-o"}, 2},
      {{"-N", "4", "-P", "1", "-o", dir.path("out.sym"), dir.path("missing.bin")}, 1},
      {{"-N", "4", "-P", "1", "-o", dir.path("no-such-dir/out.sym"), in}, 1},
      {{"-N", "4", "-P", "2", "-o", dir.path("out.sym"), dir.path("words.bin")}, 1},
      {{"--help"}, 0},
  };
  for (const row& r : rows) {
    std::string line;
    for (const std::string& word : r.words) line += " " + word;
    SCOPED_TRACE(line);
    EXPECT_EQ(run(r.words), r.status);
  }
}

TEST(zuv_symbols, refuses_to_write_over_its_own_input) {
  temp_dir dir;
  write_file(dir.path("noise.bin"), four_samples);
  // The output named as the input, through a symbolic link, through another hard link; the input
  // named through the link. Links where the system lets this user make them (Windows asks a
  // privilege for symbolic links).
  std::vector<std::vector<std::string>> rows = {{"-o", dir.path("noise.bin"), dir.path("noise.bin")}};
  std::error_code error;
  // With an error_code the call reports a failure instead of throwing, so a system that refuses
  // links only shortens the list.
  std::filesystem::create_symlink(dir.path("noise.bin"), dir.path("link.bin"), error);
  if (!error) {
    rows.push_back({"-o", dir.path("link.bin"), dir.path("noise.bin")});
    rows.push_back({"-o", dir.path("noise.bin"), dir.path("link.bin")});
  }
  // The call clears error when it succeeds, so an earlier failure with the symbolic link does not
  // leave this row out. Two hard links have different names and neither points to the other, so
  // resolving paths cannot reveal that they are one file.
  std::filesystem::create_hard_link(dir.path("noise.bin"), dir.path("hard.bin"), error);
  if (!error) rows.push_back({"-o", dir.path("hard.bin"), dir.path("noise.bin")});
  for (const std::vector<std::string>& row : rows) {
    SCOPED_TRACE(row[1] + " from " + row[2]);
    std::vector<std::string> words = {"-N", "4", "-P", "1"};
    words.insert(words.end(), row.begin(), row.end());
    EXPECT_EQ(run(words), 1);
    // The status alone would not show an output that was opened, and so emptied, before the
    // refusal. The file is shared by all rows and must be whole after each.
    EXPECT_EQ(read_file(dir.path("noise.bin")), four_samples);
  }
}

}  // namespace
