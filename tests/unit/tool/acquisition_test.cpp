#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>

#include "tests/unit/temp_file.h"
#include "tests/unit/tool/tool_fixture.h"
#include "tool/acquisition.h"
#include "tool/cli.h"

namespace {

using fake_zuv::op;
using strings = std::vector<std::string>;

// The bytes the fake served, from stream offset `first` on.
std::vector<uint8_t> served(uint64_t first, uint64_t count) {
  std::vector<uint8_t> bytes(count);
  for (uint64_t i = 0; i < count; ++i) bytes[i] = fake_zuv::data_byte(first + i);
  return bytes;
}

class acquisition : public tool_test {
 protected:
  temp_dir dir;
  std::string out = dir.path("out.bin");
};

TEST_F(acquisition, one_shot_read_writes_the_device_bytes_and_summarises_them) {
  const tool_run run = run_tool({"-d", "emu", "-v", "-r", "1024", "-o", out});
  EXPECT_EQ(run.status, 0);
  char summary[64];
  std::snprintf(summary, sizeof summary, "Data= %02x ... %02x\n", fake_zuv::data_byte(0), fake_zuv::data_byte(1023));
  EXPECT_EQ(run.output, banner + "\nInitialize ZUV\nRead 1024 bytes\n1024 bytes of data written to file " + out +
                            "\n" + summary);
  EXPECT_EQ(read_file(out), served(0, 1024));
  ASSERT_EQ(sequence(), (strings{"init", "start", "close"}));
  EXPECT_EQ(fake_zuv::calls()[1].first, 1);
  EXPECT_EQ(fake_zuv::calls()[1].second, 1024);
}

TEST_F(acquisition, one_shot_read_above_the_request_limit_is_split_into_requests) {
  const tool_run run = run_tool({"-d", "emu", "-r", "150000", "-o", out});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, banner);
  ASSERT_EQ(sequence(), (strings{"init", "start", "start", "start", "close"}));
  EXPECT_EQ(fake_zuv::calls()[1].second, 65535);
  EXPECT_EQ(fake_zuv::calls()[2].second, 65535);
  EXPECT_EQ(fake_zuv::calls()[3].second, 150000 - 2 * 65535);
  EXPECT_EQ(read_file(out), served(0, 150000));
}

TEST_F(acquisition, a_failing_request_fails_the_whole_read_and_writes_nothing) {
  write_file(out, {1, 2, 3});
  fake_zuv::scripted().results[op::start] = {0, -4};
  const tool_run run = run_tool({"-d", "emu", "-r", "100000", "-o", out, "-x"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, banner + "ERROR: Reading data, return=-4\n");
  EXPECT_EQ(read_file(out), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(sequence(), (strings{"init", "start", "start", "close"}));
}

TEST_F(acquisition, failing_continuous_read_creates_no_file) {
  fake_zuv::scripted().results[op::read_continuous] = {-4};
  const tool_run run = run_tool({"-d", "emu", "-c", "-r", "10", "-o", out, "-a"});
  EXPECT_EQ(run.output, banner + "ERROR: Reading data, return=-4\n");
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(acquisition, continuous_reads_follow_start_or_continuous_mode) {
  run_tool({"-d", "emu", "--start", "-r", "4096", "--stop", "-o", out});
  EXPECT_EQ(sequence(), (strings{"init", "start", "read_continuous", "stop", "close"}));
  const fake_zuv::call& start = fake_zuv::calls()[1];
  EXPECT_EQ(start.first, 0);
  EXPECT_EQ(start.second, 0);
  EXPECT_TRUE(start.null_buffer);
  EXPECT_EQ(fake_zuv::calls()[2].second, 4096);
  EXPECT_EQ(read_file(out), served(0, 4096));

  fake_zuv::reset();
  run_tool({"-d", "emu", "-c", "-r", "2000000"});
  EXPECT_EQ(sequence(), (strings{"init", "read_continuous", "close"}));
  EXPECT_EQ(fake_zuv::calls()[1].second, 2000000);
}

// The names in the test's directory: a temporary file left behind shows here.
std::set<std::string> names_in(const temp_dir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path(""))) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Reads of more than one piece, through the two buffers the tool alternates between: every byte
// in its place whatever the piece, the requests as a whole read makes them, the summary's last
// byte from the last piece.
TEST_F(acquisition, reads_of_several_pieces_deliver_every_byte_in_order) {
  constexpr int64_t size = 2 * int64_t{read_piece_size} + 1000;
  struct piece_case {
    std::string name;
    std::vector<std::string> words;
    bool existing;
    std::vector<int64_t> continuous_reads;  // sizes of the read_continuous calls
  };
  const std::string size_word = std::to_string(size);
  const piece_case cases[] = {
      {"continuous into a new file", {"--start", "-r", size_word, "--stop", "-o", out}, false,
       {read_piece_size, read_piece_size, 1000}},
      {"continuous over a file", {"-c", "-r", size_word, "-o", out}, true, {read_piece_size, read_piece_size, 1000}},
      {"one-shot over a file", {"-r", size_word, "-o", out}, true, {}},
      {"continuous, summary only", {"-c", "-r", size_word}, false, {read_piece_size, read_piece_size, 1000}},
  };
  for (const piece_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_zuv::reset();
    std::filesystem::remove(out);
    if (c.existing) write_file(out, {9, 9, 9, 9});
    std::vector<std::string> words{"-d", "emu", "-v"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const tool_run run = run_tool(words);
    EXPECT_EQ(run.status, 0);
    char summary[64];
    std::snprintf(summary, sizeof summary, "Data= %02x ... %02x\n", fake_zuv::data_byte(0),
                  fake_zuv::data_byte(size - 1));
    EXPECT_NE(run.output.find(summary), std::string::npos) << run.output;
    const bool to_file = std::find(c.words.begin(), c.words.end(), "-o") != c.words.end();
    if (to_file) {
      EXPECT_NE(run.output.find(size_word + " bytes of data written to file " + out + "\n"), std::string::npos);
      EXPECT_TRUE(read_file(out) == served(0, size));
      EXPECT_EQ(names_in(dir), (std::set<std::string>{"out.bin"}));
    }
    std::vector<int64_t> continuous_reads;
    int64_t one_shot_bytes = 0, one_shot_requests = 0;
    for (const fake_zuv::call& call : fake_zuv::calls()) {
      if (call.operation == op::read_continuous) continuous_reads.push_back(call.second);
      if (call.operation == op::start && call.first == 1) {
        EXPECT_LE(call.second, max_one_shot_size);
        // Every request but the last is full, as a read into one buffer makes them.
        if (one_shot_bytes + call.second < size) EXPECT_EQ(call.second, max_one_shot_size);
        one_shot_bytes += call.second;
        ++one_shot_requests;
      }
    }
    EXPECT_EQ(continuous_reads, c.continuous_reads);
    if (c.continuous_reads.empty()) {
      EXPECT_EQ(one_shot_bytes, size);
      EXPECT_EQ(one_shot_requests, (size + max_one_shot_size - 1) / max_one_shot_size);
    }
  }
}

// A read that fails after some of its pieces were written to the temporary file: the file keeps
// what it held (or stays missing), and nothing else is left in its directory.
TEST_F(acquisition, a_read_failing_in_a_later_piece_leaves_the_file_as_it_was) {
  constexpr int64_t size = 3 * int64_t{read_piece_size};
  struct failure_case {
    std::string name;
    std::vector<std::string> words;
    op failing;
    std::deque<int32_t> results;
    bool existing;
  };
  std::deque<int32_t> second_piece_fails(64 + 10, 0);  // one-shot: ten requests into the second piece
  second_piece_fails.push_back(-4);
  const std::string size_word = std::to_string(size);
  const failure_case cases[] = {
      {"continuous, third piece, existing file", {"-c", "-r", size_word}, op::read_continuous, {0, 0, -4}, true},
      {"continuous, second piece, new file", {"--start", "-r", size_word}, op::read_continuous, {0, -4}, false},
      {"one-shot, second piece, existing file", {"-r", size_word}, op::start, second_piece_fails, true},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_zuv::reset();
    std::filesystem::remove(out);
    if (c.existing) write_file(out, {1, 2, 3});
    fake_zuv::scripted().results[c.failing] = c.results;
    std::vector<std::string> words{"-d", "emu", "-o", out};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const tool_run run = run_tool(words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner + "ERROR: Reading data, return=-4\n");
    if (c.existing) {
      EXPECT_EQ(read_file(out), (std::vector<uint8_t>{1, 2, 3}));
      EXPECT_EQ(names_in(dir), (std::set<std::string>{"out.bin"}));
    } else {
      EXPECT_EQ(names_in(dir), (std::set<std::string>{}));
    }
  }
}

TEST_F(acquisition, append_adds_after_the_earlier_bytes) {
  run_tool({"-d", "emu", "-r", "100", "-o", out});
  run_tool({"-d", "emu", "-r", "50", "-o", out, "-a"});
  EXPECT_EQ(read_file(out), served(0, 150));  // the fake's stream goes on across the runs
  run_tool({"-d", "emu", "-r", "7", "-o", out});
  EXPECT_EQ(read_file(out).size(), 7u);
}

TEST_F(acquisition, sizes_that_read_nothing) {
  tool_run run = run_tool({"-d", "emu", "-v", "-r", "-5", "-o", out});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, banner + "\nInitialize ZUV\nRead -5 bytes\nERROR: buffer allocation, size=-5\n");
  EXPECT_EQ(sequence(), (strings{"init", "close"}));
  EXPECT_FALSE(std::filesystem::exists(out));

  fake_zuv::reset();
  run = run_tool({"-d", "emu", "-v", "-r", "0", "-a", "-o", out});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, banner + "\nInitialize ZUV\n");
  EXPECT_EQ(sequence(), (strings{"init", "close"}));
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(acquisition, single_byte_summary_without_file) {
  const tool_run run = run_tool({"-d", "emu", "-v", "-r", "1", "-a"});
  char summary[64];
  std::snprintf(summary, sizeof summary, "Data= %02x ... %02x\n", fake_zuv::data_byte(0), fake_zuv::data_byte(0));
  EXPECT_EQ(run.output, banner + "\nInitialize ZUV\nRead 1 bytes\n" + summary);
}

// A regular file that this process may not open for writing: one without write permission, or,
// for root, who may open any such file, a read-only attribute of the kernel's; empty if none.
std::string read_only_file(const temp_dir& dir) {
  const std::string own = dir.path("read-only.bin");
  write_file(own, {1, 2, 3});
  namespace fs = std::filesystem;
  fs::permissions(own, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  for (const std::string& path : {own, std::string("/sys/kernel/address_bits")}) {
    std::error_code ignored;
    if (!fs::is_regular_file(path, ignored)) continue;
    FILE* file = std::fopen(path.c_str(), "r+b");
    if (file == nullptr) return path;
    std::fclose(file);
  }
  return "";
}

TEST_F(acquisition, output_file_failures) {
  struct file_case {
    std::string path;
    std::string line;
  };
  std::vector<file_case> cases = {
      {dir.path("missing/out.bin"), "ERROR: opening file " + dir.path("missing/out.bin") + "\n"},
#ifndef _WIN32  // Windows has no device that takes an open but fails every write
      {"/dev/full", "ERROR: writing file /dev/full\n"},
#endif
      {dir.path("."), "ERROR: opening file " + dir.path(".") + "\n"},
      {"", "ERROR: opening file \n"},
  };
  const std::string read_only = read_only_file(dir);
  EXPECT_NE(read_only, "") << "no file that this process may not open for writing was found";
  if (!read_only.empty()) cases.push_back({read_only, "ERROR: opening file " + read_only + "\n"});
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.path);
    fake_zuv::reset();
    const tool_run run = run_tool({"-d", "emu", "-r", "64", "-o", c.path, "--stop"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner + c.line);
    EXPECT_EQ(sequence(), (strings{"init", "start", "close"}));  // read first, no stop
  }
  // Windows removes no read-only file, nor the directory that holds one.
  std::error_code ignored;
  std::filesystem::permissions(dir.path("read-only.bin"), std::filesystem::perms::owner_all, ignored);
}

#ifndef _WIN32  // FIFOs, and symlinks without special rights, are POSIX only
TEST_F(acquisition, paths_other_than_regular_files_are_written_in_place) {
  // A FIFO held open here for reading, so the tool's open does not wait and its bytes can be read
  // back (without waiting: a FIFO replaced by a file would leave nothing to read).
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  tool_run run = run_tool({"-d", "emu", "-r", "64", "-o", fifo});
  EXPECT_EQ(run.status, 0);
  std::vector<uint8_t> through(64);
  EXPECT_EQ(read(reader, through.data(), through.size()), 64);
  close(reader);
  EXPECT_EQ(through, served(0, 64));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  // A dangling symlink: the file it names is created, the link stays.
  const std::string link = dir.path("link.bin");
  std::filesystem::create_symlink("target.bin", link);
  fake_zuv::reset();
  run = run_tool({"-d", "emu", "-r", "32", "-o", link});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(dir.path("target.bin")), served(0, 32));
}
#endif

TEST_F(acquisition, stop_and_reset_failures_keep_the_written_file) {
  struct failure_case {
    op failing;
    std::string line;
  };
  for (const failure_case& c : {failure_case{op::stop, "ERROR: Stop continuous mode, return=-7\n"},
                                failure_case{op::reset, "ERROR: reset, return=-7\n"}}) {
    SCOPED_TRACE(c.line);
    fake_zuv::reset();
    fake_zuv::scripted().results[c.failing] = {-7};
    const tool_run run = run_tool({"-d", "emu", "-c", "-r", "32", "-o", out, "--stop", "-x", "--hash-test", "F"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner + c.line);
    EXPECT_EQ(read_file(out), served(0, 32));
    ASSERT_GE(fake_zuv::calls().size(), 2u);
    EXPECT_EQ(fake_zuv::calls().back().operation, op::close);
    EXPECT_EQ(fake_zuv::calls()[fake_zuv::calls().size() - 2].operation, c.failing);
  }
}

TEST_F(acquisition, start_failure_and_verbose_lines) {
  fake_zuv::scripted().results[op::start] = {-6};
  tool_run run = run_tool({"-d", "emu", "--start", "-r", "5"});
  EXPECT_EQ(run.output, banner + "ERROR: Start continuous mode, return=-6\n");
  EXPECT_EQ(sequence(), (strings{"init", "start", "close"}));

  fake_zuv::reset();
  run = run_tool({"-d", "emu", "--start", "--stop", "-x", "-v"});
  EXPECT_EQ(run.output, banner + "\nInitialize ZUV\nContinuous mode started!\nContinuous mode STOP!\nReset done!\n");
  EXPECT_EQ(sequence(), (strings{"init", "start", "stop", "reset", "close"}));
}

}  // namespace
