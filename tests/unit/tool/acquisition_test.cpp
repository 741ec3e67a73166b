/*
 * Runs the command line tool with read options against the fake device and checks the exit status,
 * the printed text, the output file and the order of library calls. The fake's byte stream can be
 * computed, so a file is right when it equals served() for the offsets handed out. Runs within one
 * test go on from the earlier stream offset, call list and script until fake_zuv::reset() clears
 * all three.
 */
#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>

#include "tests/unit/temp_file.h"
#include "tests/unit/tool/tool_fixture.h"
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
  // Must stay below dir: members are initialised in order of declaration, and this path is built
  // from the directory.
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
  // Mode 1 asks for the bytes in the start call itself, and only in this mode does the fake fill
  // the buffer on start.
  EXPECT_EQ(fake_zuv::calls()[1].first, 1);
  EXPECT_EQ(fake_zuv::calls()[1].second, 1024);
}

// The size of a start request is a 16-bit number, at most 65535, so 150000 bytes become 65535 +
// 65535 + 18930, and the parts must join without a gap in the file.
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
  // 100000 bytes need two requests: 0 lets the first 65535 bytes through and -4 fails the
  // remaining 34465. The bytes already received are dropped, the old file keeps its contents and
  // -x is not reached.
  fake_zuv::scripted().results[op::start] = {0, -4};
  const tool_run run = run_tool({"-d", "emu", "-r", "100000", "-o", out, "-x"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, banner + "ERROR: Reading data, return=-4\n");
  EXPECT_EQ(read_file(out), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(sequence(), (strings{"init", "start", "start", "close"}));
}

TEST_F(acquisition, failing_continuous_read_creates_no_file) {
  fake_zuv::scripted().results[op::read_continuous] = {-4};
  // Opening for append would create the file, so its absence shows that a failed read ends before
  // the open.
  const tool_run run = run_tool({"-d", "emu", "-c", "-r", "10", "-o", out, "-a"});
  EXPECT_EQ(run.output, banner + "ERROR: Reading data, return=-4\n");
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(acquisition, continuous_reads_follow_start_or_continuous_mode) {
  run_tool({"-d", "emu", "--start", "-r", "4096", "--stop", "-o", out});
  EXPECT_EQ(sequence(), (strings{"init", "start", "read_continuous", "stop", "close"}));
  // Mode 0 asks for no bytes with the start call, so the fake's stream is still at offset 0 when
  // read_continuous is served.
  const fake_zuv::call& start = fake_zuv::calls()[1];
  EXPECT_EQ(start.first, 0);
  EXPECT_EQ(start.second, 0);
  EXPECT_TRUE(start.null_buffer);
  EXPECT_EQ(fake_zuv::calls()[2].second, 4096);
  EXPECT_EQ(read_file(out), served(0, 4096));

  fake_zuv::reset();
  // Without --start, -c goes straight to read_continuous; its size is 32 bits wide, so 2000000
  // bytes go in one call.
  run_tool({"-d", "emu", "-c", "-r", "2000000"});
  EXPECT_EQ(sequence(), (strings{"init", "read_continuous", "close"}));
  EXPECT_EQ(fake_zuv::calls()[1].second, 2000000);
}

TEST_F(acquisition, append_adds_after_the_earlier_bytes) {
  run_tool({"-d", "emu", "-r", "100", "-o", out});
  run_tool({"-d", "emu", "-r", "50", "-o", out, "-a"});
  EXPECT_EQ(read_file(out), served(0, 150));  // the fake's stream goes on across the runs
  // Without -a the old 150 bytes are replaced: the file holds 7 bytes, not 157.
  run_tool({"-d", "emu", "-r", "7", "-o", out});
  EXPECT_EQ(read_file(out).size(), 7u);
}

TEST_F(acquisition, sizes_that_read_nothing) {
  // A negative size gets as far as the buffer allocation and fails there, after init, so close
  // still has to follow.
  tool_run run = run_tool({"-d", "emu", "-v", "-r", "-5", "-o", out});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, banner + "\nInitialize ZUV\nRead -5 bytes\nERROR: buffer allocation, size=-5\n");
  EXPECT_EQ(sequence(), (strings{"init", "close"}));
  EXPECT_FALSE(std::filesystem::exists(out));

  fake_zuv::reset();
  // Zero skips the read step as a whole: no message, no library call, success, and no empty file
  // in spite of -a.
  run = run_tool({"-d", "emu", "-v", "-r", "0", "-a", "-o", out});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, banner + "\nInitialize ZUV\n");
  EXPECT_EQ(sequence(), (strings{"init", "close"}));
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(acquisition, single_byte_summary_without_file) {
  // The only byte is both first and last in the summary, and -a without -o prints no line about a
  // file.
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
    // Mode r+b asks for write access but neither creates nor truncates, so the probe changes
    // nothing when it succeeds.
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
    // The --stop must leave no trace in the call list: a file error ends the run before later
    // actions.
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
  // The run ends before anything is read from the FIFO, so the data must fit in the pipe's buffer;
  // 64 bytes do.
  tool_run run = run_tool({"-d", "emu", "-r", "64", "-o", fifo});
  EXPECT_EQ(run.status, 0);
  std::vector<uint8_t> through(64);
  EXPECT_EQ(read(reader, through.data(), through.size()), 64);
  close(reader);
  EXPECT_EQ(through, served(0, 64));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  // A dangling symlink: the file it names is created, the link stays.
  const std::string link = dir.path("link.bin");
  // A relative target is resolved from the link's own directory, so the file appears inside dir.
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
    // The read and the file write succeed before the scripted -7. When stop fails, -x is not
    // reached; when reset fails, stop has already succeeded. The hash test would come later still,
    // so F need not exist.
    const tool_run run = run_tool({"-d", "emu", "-c", "-r", "32", "-o", out, "--stop", "-x", "--hash-test", "F"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner + c.line);
    EXPECT_EQ(read_file(out), served(0, 32));
    // Guards the size() - 2 below, which would wrap around for fewer than two calls.
    ASSERT_GE(fake_zuv::calls().size(), 2u);
    EXPECT_EQ(fake_zuv::calls().back().operation, op::close);
    EXPECT_EQ(fake_zuv::calls()[fake_zuv::calls().size() - 2].operation, c.failing);
  }
}

TEST_F(acquisition, start_failure_and_verbose_lines) {
  fake_zuv::scripted().results[op::start] = {-6};
  // The -r 5 is there to show that a failed start also prevents the read.
  tool_run run = run_tool({"-d", "emu", "--start", "-r", "5"});
  EXPECT_EQ(run.output, banner + "ERROR: Start continuous mode, return=-6\n");
  EXPECT_EQ(sequence(), (strings{"init", "start", "close"}));

  fake_zuv::reset();
  run = run_tool({"-d", "emu", "--start", "--stop", "-x", "-v"});
  EXPECT_EQ(run.output, banner + "\nInitialize ZUV\nContinuous mode started!\nContinuous mode STOP!\nReset done!\n");
  EXPECT_EQ(sequence(), (strings{"init", "start", "stop", "reset", "close"}));
}

}  // namespace
