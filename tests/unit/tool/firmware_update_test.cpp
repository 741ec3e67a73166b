/*
 * Drives the tool's -U option in-process against a scripted fake device and checks the exit
 * status, the printed lines and the device calls that result. A test writes an image into a
 * temporary directory, queues the fake's answers, runs the tool, then reads the recorded calls
 * back through helpers that keep only the update chunks. The script and the call record live in
 * fake_zuv and outlast a single run, so tests that loop over cases reset them at the top of each
 * pass, before queuing anything.
 */
#include <filesystem>

#include "tests/unit/temp_file.h"
#include "tests/unit/tool/tool_fixture.h"
#include "tool/cli.h"

namespace {

using fake_zuv::op;
using strings = std::vector<std::string>;

class firmware_update : public tool_test {
 protected:
  // Declared before image, whose initializer calls dir.path(): members are initialized in
  // declaration order.
  temp_dir dir;
  std::string image = dir.path("image.bin");

  // Counts attempts, not accepted chunks: a chunk that was refused and sent again appears once per
  // call.
  static std::vector<int64_t> chunk_lengths() {
    std::vector<int64_t> lengths;
    for (const fake_zuv::call& c : fake_zuv::calls()) {
      if (c.operation == op::update_chunk) lengths.push_back(c.first);
    }
    return lengths;
  }
  // Appends the bytes of each recorded chunk call whatever the device answered, so the result can
  // equal the image only when nothing was sent twice.
  static std::vector<uint8_t> taken() {
    std::vector<uint8_t> bytes;
    for (const fake_zuv::call& c : fake_zuv::calls()) {
      if (c.operation == op::update_chunk) bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    }
    return bytes;
  }
  // The device's answers to the chunks of an image it takes whole.
  static void device_takes(size_t size) {
    auto& statuses = fake_zuv::scripted().update_statuses;
    // Status 1 goes with each chunk but the last and carries the bytes still to come: 2500 queues
    // {1, 1476} and {1, 452}. The bound is strict, so an image of exactly 1024 queues only the
    // final answer.
    for (size_t sent = 1024; sent < size; sent += 1024) {
      statuses.push_back({1, static_cast<int32_t>(size - sent)});
    }
    // Queued for an empty image as well, although no chunk is then sent to use it.
    statuses.push_back({2, 0});
  }
};

TEST_F(firmware_update, whole_images_in_chunks) {
  // Image size and the lengths it must be cut into: no chunk for an empty file, no empty chunk
  // after exactly 1024, and 2500 - 2 * 1024 = 452 as a short last one.
  const std::pair<size_t, std::vector<int64_t>> cases[] = {
      {0, {}}, {1, {1}}, {1024, {1024}}, {2500, {1024, 1024, 452}},
  };
  for (const auto& [size, lengths] : cases) {
    SCOPED_TRACE(size);
    fake_zuv::reset();
    device_takes(size);
    const std::vector<uint8_t> content = pattern_bytes(size, 7);
    write_file(image, content);
    const tool_run run = run_tool({"-d", "emu", "-U", image});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, banner + "FW UPDATED!\n");
    EXPECT_EQ(chunk_lengths(), lengths);
    EXPECT_EQ(taken(), content);
    // An ASSERT because the next lines index the list. Even an empty image gives three calls:
    // init, update_init and close.
    ASSERT_GE(fake_zuv::calls().size(), 3u);
    EXPECT_EQ(fake_zuv::calls()[1].operation, op::update_init);
    EXPECT_EQ(fake_zuv::calls()[1].first, static_cast<int64_t>(size));
  }
}

TEST_F(firmware_update, verbose_lines) {
  device_takes(2500);
  write_file(image, pattern_bytes(2500));
  const tool_run run = run_tool({"-d", "emu", "-U", image, "-v"});
  EXPECT_EQ(run.output, banner +
                            "\nInitialize ZUV\nInitialize update, FW image size 2500 bytes\n"
                            "Chunk len 1024 written, Update status 1, remaining 1476\n"
                            "Chunk len 1024 written, Update status 1, remaining 452\n"
                            "Chunk len 452 written, Update status 2, remaining 0\n"
                            "FW UPDATED!\n");
}

TEST_F(firmware_update, refused_chunks_are_sent_again_up_to_six_times) {
  write_file(image, pattern_bytes(1500));
  // Refusals as a result and as a status other than 1 and 2, five times, then taken.
  fake_zuv::scripted().results[op::update_chunk] = {-6, 0, -6, 0, -4, 0, 0};
  // A status is used up only by a call whose result is 0, so the two queues interleave. Attempts
  // 1, 3 and 5 fail by result, 2 and 4 by status, attempt 6 is taken with 476 bytes remaining, and
  // the seventh call sends those 476.
  fake_zuv::scripted().update_statuses = {{0, 9}, {3, 9}, {2, 476}, {2, 0}};
  const tool_run run = run_tool({"-d", "emu", "-U", image, "-v"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(chunk_lengths(), (std::vector<int64_t>{1024, 1024, 1024, 1024, 1024, 1024, 476}));
  // Status 2 does not finish the update by itself: with 476 bytes remaining the tool goes on to
  // the next chunk.
  EXPECT_NE(run.output.find("Chunk len 1024 written, Update status 2, remaining 476\n"
                            "Chunk len 476 written, Update status 2, remaining 0\nFW UPDATED!\n"),
            std::string::npos);
}

TEST_F(firmware_update, failures) {
  struct failure_case {
    size_t size;
    std::deque<int32_t> init_results;
    std::deque<int32_t> chunk_results;
    std::deque<zuv_update_status> statuses;
    std::string line;
    std::vector<int64_t> lengths;
  };
  // One refusing status is enough to have all six attempts refused. In the last case both chunks
  // of the 2048 bytes are accepted, but the second answer still wants 5 more, so the update fails
  // without a resend.
  const failure_case cases[] = {
      {100, {-6}, {}, {}, "ERROR initialize update\n", {}},
      {100, {}, {-6, -6, -6, -6, -6, -6}, {}, "ERROR Update\n", {100, 100, 100, 100, 100, 100}},
      {100, {}, {}, {{0, 0}}, "ERROR Update\n", {100, 100, 100, 100, 100, 100}},
      {100, {}, {}, {{3, 0}}, "ERROR Update\n", {100, 100, 100, 100, 100, 100}},
      {2048, {}, {}, {{1, 1024}, {1, 5}}, "ERROR: FW update fail\n", {1024, 1024}},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.line);
    fake_zuv::reset();
    fake_zuv::scripted().results[op::update_init] = c.init_results;
    fake_zuv::scripted().results[op::update_chunk] = c.chunk_results;
    fake_zuv::scripted().update_statuses = c.statuses;
    write_file(image, pattern_bytes(c.size));
    // The extra --test would add output or calls if the run went on; the error line as the whole
    // output and close as the last call show that it stops.
    const tool_run run = run_tool({"-d", "emu", "-U", image, "--test"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner + c.line);
    EXPECT_EQ(chunk_lengths(), c.lengths);
    EXPECT_EQ(fake_zuv::calls().back().operation, op::close);
  }
}

TEST_F(firmware_update, device_wanting_less_ends_early_with_success) {
  write_file(image, pattern_bytes(3000));
  // Zero remaining after the first 1024 of 3000 bytes ends the update, so the other 1976 are not
  // sent and the success line is still printed.
  fake_zuv::scripted().update_statuses = {{2, 0}};
  const tool_run run = run_tool({"-d", "emu", "-U", image});
  EXPECT_EQ(run.output, banner + "FW UPDATED!\n");
  EXPECT_EQ(chunk_lengths(), (std::vector<int64_t>{1024}));
}

TEST_F(firmware_update, unreadable_images) {
  // Sparse, so the file takes no room: one larger than the 32-bit size the device is told.
  const std::string oversized = dir.path("oversized.bin");
  write_file(oversized, pattern_bytes(10));
  // Cut to 32 bits this size would be 10, a plausible small image, so a check made after narrowing
  // would let it through.
  std::filesystem::resize_file(oversized, 0x100000000ull + 10);
  const std::pair<std::string, std::string> cases[] = {
      {dir.path("missing"), "ERROR: opening file " + dir.path("missing") + "\n"},
      {dir.path(""), "ERROR: opening file " + dir.path("") + "\n"},
      {oversized, "ERROR: opening file " + oversized + "\n"},
  };
  for (const auto& [path, line] : cases) {
    SCOPED_TRACE(path);
    fake_zuv::reset();
    const tool_run run = run_tool({"-d", "emu", "-U", path, "-v"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner + "\nInitialize ZUV\n" + line);
    EXPECT_EQ(sequence(), (strings{"init", "close"}));  // the device never hears of the update
  }
}

TEST_F(firmware_update, the_largest_image_is_announced_whole) {
  write_file(image, pattern_bytes(10));
  std::filesystem::resize_file(image, 0xFFFFFFFFull);
  // Ends the update after one chunk, which spares the test from sending 4 GiB.
  fake_zuv::scripted().update_statuses = {{2, 0}};
  const tool_run run = run_tool({"-d", "emu", "-U", image});
  EXPECT_EQ(run.output, banner + "FW UPDATED!\n");
  ASSERT_EQ(sequence(), (strings{"init", "update_init", "update_chunk", "close"}));
  // Compared as a 64-bit value: a size sign-extended from 32 bits would show up as -1 instead of
  // 4294967295.
  EXPECT_EQ(fake_zuv::calls()[1].first, 0xFFFFFFFFll);
}

}  // namespace
