// The built zuv-cli run as a process against the in-process emulated device.
#include <algorithm>
#include <set>

#include "tests/e2e/e2e_support.h"

namespace {

// zuv-cli run by /bin/sh under a file size limit of `blocks` blocks (dash counts 512 bytes a block,
// some shells 1024).
process_result zuv_cli_with_file_limit(int blocks, const std::vector<std::string>& arguments) {
  // With sh -c the first word after the script becomes $0, here the tool's path, and the rest
  // become $@, so each argument passes through unsplit. The limit set by ulimit survives exec, and
  // exec puts zuv-cli in the shell's place, so the status that comes back is the tool's own.
  std::vector<std::string> words{"-c", "ulimit -f " + std::to_string(blocks) + "; exec \"$0\" \"$@\"",
                                 ZUV_CLI_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return run_process("/bin/sh", words);
}

// The names in a directory.
std::set<std::string> names_in(const std::filesystem::path& directory) {
  // A set puts the names in sorted order, whatever order the directory gives them in. The listing
  // does not descend: a subdirectory counts as one name and what it holds stays out.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST_F(e2e, help_lists_the_options) {
  const process_result run = zuv_cli({"-h"});
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> lines = lines_of(run.output);
  // Two banner lines, three lines of usage heading and 32 option lines make 37, so the options sit
  // at indices 5 to 36 and -h is the last one. Adding an option changes this count and the index
  // of the last line.
  ASSERT_EQ(lines.size(), 2u + 3u + 32u);
  EXPECT_EQ(lines[2], std::string("Usage: ") + ZUV_CLI_PATH + " [OPTION]...");
  EXPECT_EQ(lines[3], "zuv library Command line interface, options:");
  EXPECT_EQ(lines[5], "  -i, --interface=INTERFACE            Communication interface, [serial|tcpudp], default serial");
  EXPECT_EQ(lines[36], "  -h, --help                           Shows the command help");
  EXPECT_TRUE(run.errors.empty());
}

TEST_F(e2e, queries_print_four_reports_only_when_verbose) {
  process_result run = zuv_cli({"-d", "emu", "-v", "-s", "-f", "-g", "-t"});
  EXPECT_EQ(run.status, 0);
  // The fixed indices below follow from the block sizes: the status header is at 5 with its nine
  // lines at 6 to 14, then a blank line, which puts the information header at 16, the
  // configuration header at 22 and the statistics header at 36. A line added to one report shifts
  // each header after it.
  const std::vector<std::string> lines = lines_of(run.output);
  // Banner, blank + "Initialize ZUV", then four blocks of blank + header + report lines.
  ASSERT_EQ(lines.size(), 2u + 2u + (2 + 9) + (2 + 4) + (2 + 12) + (2 + 7));
  EXPECT_EQ(lines[5], "## QRNG STATUS:");
  EXPECT_EQ(lines[6], " Initialized:              1");
  EXPECT_EQ(lines[16], "## QRNG INFO:");
  EXPECT_EQ(lines[19], " Serial:       EMU-0000-0001");
  EXPECT_EQ(lines[20], " HW info:      zuv emulated QRNG rev A");
  EXPECT_EQ(lines[22], "## QRNG CONFIGURATION:");
  EXPECT_EQ(lines[23], " postprocess:            0");
  EXPECT_EQ(lines[36], "## QRNG STATISTICS:");
  EXPECT_EQ(lines[37], " generated_bytes:              0");

  // The same four queries without -v still succeed, but print nothing beyond the banner.
  run = zuv_cli({"-d", "emu", "-s", "-f", "-g", "-t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, banner);
}

TEST_F(e2e, configuration_change_shows_record_before_and_after) {
  process_result run = zuv_cli({"-d", "emu", "-v", "-K", "1000", "-G", "1"});
  EXPECT_EQ(run.status, 0);
  // The marker starts with the newline of the blank line before the header, so the text cut out
  // ahead of it ends with the newline of the last record line and can be compared whole with the
  // record that follows.
  const std::string marker = "\n## NEW QRNG CONFIGURATION:\n";
  const size_t split = run.output.find(marker);
  ASSERT_NE(split, std::string::npos);
  // 23 is the length of the header with its newline. The search cannot stop at the second header,
  // because there the word NEW stands between "## " and "QRNG".
  const std::string before = run.output.substr(run.output.find("## QRNG CONFIGURATION:\n") + 23,
                                               split - run.output.find("## QRNG CONFIGURATION:\n") - 23);
  // The expected record is the earlier one with two values edited, so a change to some other field
  // also fails the test. The lengths 26 and 28 cover a whole label, its padding and the old value.
  // The new block size is one digit longer than 448 and starts in the same column.
  std::string expected_after = before;
  expected_after.replace(expected_after.find(" generate_on_error:      0"), 26, " generate_on_error:      1");
  expected_after.replace(expected_after.find(" block_size:             448"), 28, " block_size:             1000");
  EXPECT_EQ(run.output.substr(split + marker.size()), expected_after + "");

  // A value the device refuses ends the run with status 1, and the error line appears without -v.
  run = zuv_cli({"-d", "emu", "-L", "150"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, banner + "ERROR: Setting QRNG config, return=-6\n");
}

TEST_F(e2e, reads_write_exactly_the_bytes_asked_for) {
  const std::string out = path("random.bin");
  process_result run = zuv_cli({"-d", "emu", "-r", "1048576", "-o", out});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, banner);
  const std::string first = contents(out);
  ASSERT_EQ(first.size(), 1048576u);
  // The size alone would also fit a buffer that was never filled, so at least one byte must differ
  // from zero.
  EXPECT_NE(first.find_first_not_of('\0'), std::string::npos);

  // A device left streaming by an earlier run serves -c without a start; a fresh one refuses it.
  run = zuv_cli({"-d", "emu", "-a", "-c", "-r", "1000", "-o", out});
  EXPECT_EQ(run.output, banner + "ERROR: Reading data, return=-6\n");
  run = zuv_cli({"-d", "emu:continuous=1", "-a", "-c", "-r", "1000", "-o", out});
  EXPECT_EQ(run.status, 0);
  // The size also covers the refused run before: had it appended something, the file would be
  // longer than the first 1048576 bytes plus these 1000.
  const std::string appended = contents(out);
  ASSERT_EQ(appended.size(), 1048576u + 1000u);
  EXPECT_EQ(appended.substr(0, first.size()), first);

  struct read_case {
    std::string device;
    std::vector<std::string> words;
    size_t size;
  };
  // Three ways of reading: continuous mode started and stopped by the run itself, one-shot
  // requests, and a stream that is already going. With at most 65535 bytes a request, 100000 bytes
  // take at least two, such as 65535 and 34465.
  const read_case cases[] = {
      {"emu", {"--start", "-r", "300000", "--stop"}, 300000},
      {"emu", {"-r", "100000"}, 100000},  // one-shot requests of at most 65535 bytes each
      {"emu:continuous=1", {"-c", "-r", "70000"}, 70000},
  };
  // The cases share one output file and leave out -a, so a size equal to the case's own count also
  // shows that the previous contents were replaced.
  for (const read_case& c : cases) {
    std::vector<std::string> all{"-d", c.device, "-o", out};
    all.insert(all.end(), c.words.begin(), c.words.end());
    run = zuv_cli(all);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(contents(out).size(), c.size);
  }
}

TEST_F(e2e, read_failures_end_with_their_line) {
  const std::string existing = make_file("existing.bin", 10);
  const std::string missing = path("missing.bin");
  struct failure_case {
    std::vector<std::string> words;
    std::string output;
  };
  // A setting named after a device call makes that call return the given code, which the error
  // line then repeats. /dev/full can be opened but fails its writes for lack of space, so it gives
  // the writing error, while a path whose parent directory is absent gives the opening error.
  const failure_case cases[] = {
      {{"-d", "emu", "-r", "-5", "-v"}, banner + "\nInitialize ZUV\nRead -5 bytes\nERROR: buffer allocation, size=-5\n"},
      {{"-d", "emu:read_continuous=-4", "-c", "-r", "64", "-o", existing}, banner + "ERROR: Reading data, return=-4\n"},
      {{"-d", "emu:read_continuous=-4", "-c", "-r", "64", "-o", missing, "-a"},
       banner + "ERROR: Reading data, return=-4\n"},
      {{"-d", "emu", "-r", "64", "-o", "/dev/full"}, banner + "ERROR: writing file /dev/full\n"},
      {{"-d", "emu", "-r", "64", "-o", path("no/such/dir")},
       banner + "ERROR: opening file " + path("no/such/dir") + "\n"},
      {{"-d", "emu:get_status=-3", "-x", "-s"}, banner + "ERROR: Reading QRNG status, return=-3\n"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.output);
    const process_result run = zuv_cli(c.words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, c.output);
  }
  // A failed read touches no file: the existing one keeps its 10 bytes even though the run would
  // have replaced it, and the missing one is not created, even with -a.
  EXPECT_EQ(contents(existing).size(), 10u);
  EXPECT_FALSE(std::filesystem::exists(missing));

  // Here the read succeeds and the stop after it fails. The run ends with status 1, yet the 4096
  // bytes already read are kept in the file.
  const std::string kept = path("kept.bin");
  const process_result run = zuv_cli({"-d", "emu:stop=-7", "--start", "-r", "4096", "--stop", "-o", kept});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, banner + "ERROR: Stop continuous mode, return=-7\n");
  EXPECT_EQ(contents(kept).size(), 4096u);
}

// A noise source stuck from power-up: the reports show the failing tests, reads are refused,
// and generating on error lets the conditioned zeros through.
TEST_F(e2e, a_failing_noise_source_shows_in_the_reports_and_stops_reads) {
  process_result run = zuv_cli({"-d", "emu:stuck=2048,startup_ms=0", "-s", "-t", "-v"});
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> lines = lines_of(run.output);
  // Whole lines are looked up wherever they stand, so this check depends on the labels, padding
  // and values but not on the order of the reports.
  for (const char* line : {" bitcount:                 1", " repetition_count:         1",
                           " adaptive_proportion:      1", " ready_bytes:              0",
                           " repetition_count_failures:    2837", " adaptive_proportion_failures: 34",
                           " bitcount_failures:            19", " speed:                        0"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  const std::string out = path("stuck.bin");
  run = zuv_cli({"-d", "emu:stuck=2048,startup_ms=0", "-r", "16", "-o", out});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, banner + "ERROR: Reading data, return=-6\n");
  EXPECT_FALSE(std::filesystem::exists(out));
  // Both options are given in one run, so this passes only if the configuration is set before the
  // read starts.
  run = zuv_cli({"-d", "emu:stuck=2048,startup_ms=0", "-G", "1", "-r", "16", "-o", out});
  EXPECT_EQ(run.status, 0);
  // The first half of SHA-256 over 64 zero bytes.
  EXPECT_EQ(contents(out), std::string("\xf5\xa5\xfd\x42\xd1\x6a\x20\x30\x27\x98\xef\x6e\xd3\x09\x97\x9b", 16));
}

TEST_F(e2e, a_write_cut_short_by_the_file_size_limit_leaves_the_file_as_it_was) {
  // 250 blocks are 128000 or 256000 bytes: the 100000 bytes already there fit, the 300000 read do not.
  struct limit_case {
    std::string name;
    bool existing;
    bool append;
  };
  const limit_case cases[] = {
      {"replaced.bin", true, false}, {"appended.bin", true, true},
      {"new.bin", false, false},     {"new-appended.bin", false, true},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = path(c.name);
    // The existing files are made at 100000 bytes, under the limit even at 512 bytes a block (250
    // * 512 = 128000), so making them is no trouble and it is the tool's own 300000 bytes that
    // cross it.
    const std::string before = c.existing ? contents(make_file(c.name, 100000)) : "";
    std::vector<std::string> words{"-d", "emu", "-r", "300000", "-o", out};
    if (c.append) words.push_back("-a");
    const process_result run = zuv_cli_with_file_limit(250, words);
    // A write past the limit raises SIGXFSZ, whose default action ends the process. Status 1 with
    // the error line means the tool lived through the signal and handled the write as failed.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner + "ERROR: writing file " + out + "\n");
    // A file that was not there before must not be there afterwards, not even empty or partly
    // written.
    EXPECT_EQ(std::filesystem::exists(out), c.existing);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 100000 bytes of binary data.
    if (c.existing) EXPECT_TRUE(contents(out) == before);
  }
  // No temporary file is left behind.
  EXPECT_EQ(names_in(root), (std::set<std::string>{"appended.bin", "replaced.bin"}));
}

TEST_F(e2e, a_replaced_file_keeps_its_mode_and_the_symlinks_to_it) {
  namespace fs = std::filesystem;
  const std::string file = make_file("private.bin", 100);
  // The replace option sets exactly these two bits, whatever mode the umask gave the new file.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::create_directory(path("links"));
  const std::string link = path("links/out.bin");
  // A relative target is resolved from the link's own directory, so this one leads from links/
  // back to private.bin in the scratch directory.
  fs::create_symlink("../private.bin", link);

  process_result run = zuv_cli({"-d", "emu", "-r", "5000", "-o", file});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(contents(file).size(), 5000u);
  // The size differs from the run before, so 3000 bytes in the file show that writing through the
  // link reached its target.
  run = zuv_cli({"-d", "emu", "-r", "3000", "-o", link});
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../private.bin");
  EXPECT_EQ(contents(file).size(), 3000u);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Both directories are listed, the target's and the link's, because a leftover temporary file
  // could lie in either.
  EXPECT_EQ(names_in(root), (std::set<std::string>{"links", "private.bin"}));
  EXPECT_EQ(names_in(path("links")), (std::set<std::string>{"out.bin"}));
}

TEST_F(e2e, a_closed_standard_output_does_not_end_a_firmware_update) {
  // The tool starts only once nothing reads the pipe it prints to, and its status goes to
  // descriptor 3. Verbose, it prints more than a pipe's buffer while the update runs.
  const std::string script =
      "exec 3>&1; mkfifo \"$1\" || exit 1; "
      "{ read ready < \"$1\" && \"$0\" -d emu -v -U \"$2\"; echo \"status $?\" >&3; } | "
      "{ exec 0<&-; echo > \"$1\"; }";
  const std::string image = make_file("fw.bin", 300000);
  const process_result run = run_process("/bin/sh", {"-c", script, ZUV_CLI_PATH, path("ready"), image});
  EXPECT_EQ(run.output, "status 0\n");
}

TEST_F(e2e, random_bytes_reach_a_pipe_through_another_descriptor_and_the_reports_do_not) {
  // The man page's way into a test suite: the bytes to descriptor 3, joined to the pipe, and the
  // report lines to /dev/null.
  const std::string script = "\"$0\" -d emu -v -s --start -r 1048576 --stop -o /dev/fd/3 3>&1 >/dev/null | wc -c";
  const process_result run = run_process("/bin/sh", {"-c", script, ZUV_CLI_PATH});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "1048576\n");
}

TEST_F(e2e, init_failure_reports_the_device_name) {
  const process_result run = zuv_cli({"-d", "emu:init=-3", "-v"});
  EXPECT_EQ(run.status, 1);
  // The device is named as it was typed, settings included.
  EXPECT_EQ(run.output, banner + "\nInitialize ZUV\nERROR: initializing QRNG device emu:init=-3, return=-3\n");
  // An unknown setting and a value that is not a number are both refused with -2 when the device
  // is opened.
  for (const char* name : {"emu:nosuch=1", "emu:init=abc"}) {
    EXPECT_EQ(zuv_cli({"-d", name}).output, banner + "ERROR: initializing QRNG device " + name + ", return=-2\n");
  }
  // A long option may be shortened as long as it stays unambiguous, so --int is taken as
  // --interface. The emulated device opens under the tcpudp interface as well.
  EXPECT_EQ(zuv_cli({"--int", "tcpudp", "-d", "emu"}).status, 0);
}

TEST_F(e2e, hash_test_matches_sha256sum) {
  // The sizes take in the empty file, a single byte, both sides of 1024, an exact multiple of it
  // and a long input.
  for (size_t size : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 1000000u}) {
    SCOPED_TRACE(size);
    const std::string input = make_file("input-" + std::to_string(size), size);
    const std::string expected = sha256sum(input);
    const process_result run = zuv_cli({"-d", "emu", "--hash-test", input});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, banner + expected + "\n");
  }
  // On Linux a directory can be opened for reading but not read, so the error is the reading one
  // and not the opening one.
  const process_result directory = zuv_cli({"-d", "emu", "--hash-test", root.string()});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.output, banner + "ERROR: reading file " + root.string() + "\n");
}

TEST_F(e2e, firmware_update_paths) {
  // An empty image and one shorter than a chunk are accepted like any other.
  for (size_t size : {0u, 1u, 2500u}) {
    const process_result run = zuv_cli({"-d", "emu", "-U", make_file("fw-" + std::to_string(size), size)});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, banner + "FW UPDATED!\n");
  }
  const std::string image = make_file("fw.bin", 2500);
  process_result run = zuv_cli({"-d", "emu", "-U", image, "-v"});
  // 2500 bytes go out as 1024, 1024 and 452, which leaves 1476, 452 and 0. The update status stays
  // 1 while bytes remain and becomes 2 with the last chunk.
  EXPECT_EQ(run.output, banner +
                            "\nInitialize ZUV\nInitialize update, FW image size 2500 bytes\n"
                            "Chunk len 1024 written, Update status 1, remaining 1476\n"
                            "Chunk len 1024 written, Update status 1, remaining 452\n"
                            "Chunk len 452 written, Update status 2, remaining 0\nFW UPDATED!\n");
  struct update_case {
    std::string device;
    std::string image;
    int status;
    std::string output;
  };
  // The first two cases fix the limit on retries: an update gets past five refusals and gives up
  // at six. The failing cases each have their own error line, which tells the stage that failed.
  const update_case cases[] = {
      {"emu:fw_refusals=5", image, 0, "FW UPDATED!\n"},
      {"emu:fw_refusals=6", image, 1, "ERROR Update\n"},
      {"emu:update_init=-6", image, 1, "ERROR initialize update\n"},
      {"emu", path("absent.bin"), 1, "ERROR: opening file " + path("absent.bin") + "\n"},
      {"emu:fw_short=1500", image, 0, "FW UPDATED!\n"},
      {"emu:fw_extra=1", image, 1, "ERROR: FW update fail\n"},
  };
  for (const update_case& c : cases) {
    SCOPED_TRACE(c.device);
    run = zuv_cli({"-d", c.device, "-U", c.image});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, banner + c.output);
  }
}

TEST_F(e2e, self_test_passes_quickly_and_reports_the_new_firmware) {
  // Image bytes 0x44 0x33 0x22 0x11 first: the device reports 0x11223344 after the update.
  const std::string image = path("versioned.bin");
  // The length is given explicitly: 4 version bytes and 13 characters of text make 17.
  std::ofstream(image, std::ios::binary) << std::string("\x44\x33\x22\x11rest of image", 17);
  // The update and the self-test share one run, and the new version shows in the report only
  // because the update is done first.
  const process_result run = zuv_cli({"-d", "emu", "-U", image, "--test"});
  EXPECT_EQ(run.status, 0);
  EXPECT_LT(run.seconds, 10.0);
  const std::vector<std::string> lines = lines_of(run.output);
  // The parts fix the indices used below: 2 banner lines and 1 more, the 20 tests as they run at 3
  // to 22, the environment at 23 to 27, 1 line, the 20 results at 29 to 48 and the total at 49.
  ASSERT_EQ(lines.size(), 2u + 1u + 20u + 5u + 1u + 20u + 1u);
  for (int i = 0; i < 20; ++i) {
    // The carriage return lets the result overwrite the progress text on a terminal. Captured
    // output keeps both, and since lines are split at newlines alone they count as one line.
    EXPECT_TRUE(lines[3 + i].starts_with("Executing test " + std::to_string(i + 1) + " of 20 ...\r 0 : Test \""))
        << lines[3 + i];
    EXPECT_TRUE(lines[29 + i].starts_with(" PASS : Test \"")) << lines[29 + i];
  }
  EXPECT_EQ(lines[23], "## TEST Environment:");
  EXPECT_EQ(lines[24], " QRNG FW version: 11223344");
  EXPECT_EQ(lines[25], " QRNG core version: 00020103");
  EXPECT_EQ(lines[26], " QRNG HW: zuv emulated QRNG rev A");
  EXPECT_EQ(lines[27], " ZUV lib version: 00010000");
  EXPECT_EQ(lines.back(), "Passed 20/20");
}

TEST_F(e2e, self_test_with_failing_info) {
  const process_result run = zuv_cli({"-d", "emu:get_info=-6", "--test"});
  // The status is 0 although a test failed: the outcome is told by the report and the total, not
  // by the exit status.
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("Executing test 2 of 20 ...\r-6 : Test \"Get info\"\n"), std::string::npos);
  // With no information from the device the versions print as zeros and the hardware name as
  // empty, and the run goes on to the remaining tests.
  EXPECT_NE(run.output.find(" QRNG FW version: 00000000\n QRNG core version: 00000000\n QRNG HW: \n"),
            std::string::npos);
  EXPECT_NE(run.output.find(" FAIL : Test \"Get info\"\n"), std::string::npos);
  EXPECT_TRUE(run.output.ends_with("Passed 19/20\n"));
}

TEST_F(e2e, self_test_gives_up_on_a_start_up_test_that_never_ends) {
  const process_result run = zuv_cli({"-d", "emu:startup_stuck=1", "--timeout", "100", "--test"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("Executing test 6 of 20 ...\r-1 : Test \"Wait Startup test\"\n"), std::string::npos);
  // The last test still runs and passes, so giving up on the start-up wait does not end the
  // sequence.
  EXPECT_NE(run.output.find("Executing test 20 of 20 ...\r 0 : Test \"Set configuration - NACK\"\n"),
            std::string::npos);
  // The lower bound shows that the tool really waits for the start-up test, since a normal
  // self-test takes less than 10 seconds. The upper bound shows that the wait ends.
  EXPECT_GE(run.seconds, 10.0);
  EXPECT_LT(run.seconds, 30.0);
}

}  // namespace
