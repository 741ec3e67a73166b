/*
 * Drives --hash-test in-process against the fake device and checks that a file is streamed to it
 * in pieces and the digest printed in hexadecimal. The sequence the tests hold the tool to is a
 * digest call whose outcome is ignored, hash_test_init, an accumulate call per chunk, and a second
 * digest call that supplies the printed value. The fixture's helpers read the chunks back from the
 * fake's call record, so they have to be used before the next reset.
 */
#include "tests/unit/temp_file.h"
#include "tests/unit/tool/tool_fixture.h"
#include "tool/cli.h"

namespace {

using fake_zuv::op;
using strings = std::vector<std::string>;

class hash_test : public tool_test {
 protected:
  temp_dir dir;
  std::string input = dir.path("input.bin");

  // Joins the chunks in call order, so comparing with the file's content catches lost, repeated or
  // reordered pieces that the lengths alone would not show.
  static std::vector<uint8_t> accumulated() {
    std::vector<uint8_t> bytes;
    for (const fake_zuv::call& c : fake_zuv::calls()) {
      if (c.operation == op::hash_test_accumulate) bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    }
    return bytes;
  }
  static std::vector<int64_t> chunk_lengths() {
    std::vector<int64_t> lengths;
    for (const fake_zuv::call& c : fake_zuv::calls()) {
      if (c.operation == op::hash_test_accumulate) lengths.push_back(c.first);
    }
    return lengths;
  }
};

TEST_F(hash_test, file_goes_to_the_device_in_chunks_of_1024) {
  // Sizes on both sides of the chunk limit: 1023 and 1024 fit one call, 1025 leaves a second call
  // of 1 byte, and an empty file makes no accumulate call at all.
  const std::pair<size_t, std::vector<int64_t>> cases[] = {
      {0, {}}, {1, {1}}, {1023, {1023}}, {1024, {1024}}, {1025, {1024, 1}}, {2048, {1024, 1024}},
      {2500, {1024, 1024, 452}},
  };
  for (const auto& [size, lengths] : cases) {
    SCOPED_TRACE(size);
    fake_zuv::reset();
    // Byte 0 is 0x0A to check that a hex pair keeps its leading zero. Byte i is otherwise 0xF0 + i
    // % 16, so byte 16 prints as F0 and byte 31 as FF.
    for (size_t i = 0; i < 32; ++i) fake_zuv::scripted().digest[i] = static_cast<uint8_t>(i == 0 ? 0x0A : 0xF0 + i % 16);
    const std::vector<uint8_t> content = pattern_bytes(size);
    write_file(input, content);
    const tool_run run = run_tool({"-d", "emu", "--hash-test", input});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, banner + "0AF1F2F3F4F5F6F7F8F9FAFBFCFDFEFFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF\n");
    EXPECT_EQ(chunk_lengths(), lengths);
    EXPECT_EQ(accumulated(), content);
    const std::vector<std::string> names = sequence();
    // An empty file already gives five calls: init, digest, hash_test_init, digest and close. The
    // checks below index from both ends because the number of accumulate calls in between varies
    // with the size.
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ((strings{names[1], names[2]}), (strings{"hash_test_digest", "hash_test_init"}));
    EXPECT_EQ((strings{names[names.size() - 2], names.back()}), (strings{"hash_test_digest", "close"}));
  }
}

TEST_F(hash_test, the_first_digest_call_may_fail_unnoticed) {
  write_file(input, {1, 2, 3});
  // Only the first digest call is given a failure; the second one succeeds and its 32 bytes, left
  // unscripted here, print as 64 zeros.
  fake_zuv::scripted().results[op::hash_test_digest] = {-6};
  const tool_run run = run_tool({"-d", "emu", "--hash-test", input});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, banner + std::string(64, '0') + "\n");
}

TEST_F(hash_test, a_digest_reported_without_its_bytes_prints_zeros) {
  write_file(input, {1, 2, 3});
  // The real (second) digest call succeeds without filling the buffer, after an ignored first call
  // that filled it with the device's bytes or failed.
  struct digest_case {
    std::deque<int32_t> results;
    std::deque<bool> fills;
  };
  // In the second case the first call fails and fills nothing, so the lone false is meant for the
  // second call.
  const digest_case cases[] = {{{0, 0}, {true, false}}, {{-6, 0}, {false}}};
  for (const digest_case& c : cases) {
    SCOPED_TRACE(c.results.front());
    fake_zuv::reset();
    // A nonzero digest makes a leftover visible: if bytes from the first call survived into the
    // printed buffer, the output would show A5 pairs instead of zeros.
    fake_zuv::scripted().digest.fill(0xA5);
    fake_zuv::scripted().results[op::hash_test_digest] = c.results;
    fake_zuv::scripted().digest_fills = c.fills;
    const tool_run run = run_tool({"-d", "emu", "--hash-test", input});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, banner + std::string(64, '0') + "\n");
    EXPECT_EQ(sequence(), (strings{"init", "hash_test_digest", "hash_test_init", "hash_test_accumulate",
                                   "hash_test_digest", "close"}));
  }
}

TEST_F(hash_test, failures) {
  // 3000 bytes make three chunks of 1024, 1024 and 952, so a failure on the second accumulate call
  // leaves a third that must not be sent.
  write_file(input, pattern_bytes(3000));
  struct failure_case {
    std::string path;
    op failing;
    std::deque<int32_t> results;
    std::string line;
    strings calls;
  };
  // Results are used in call order: {0, -7} for the digest lets the ignored first call pass and
  // fails the one that counts. Where the path is the cause, the scripted 0 is a plain success. The
  // file is opened only after hash_test_init, which is why that call is listed even for a missing
  // file.
  const failure_case cases[] = {
      {input, op::hash_test_init, {-6}, "ERROR: HASH TEST INIT, return=-6\n",
       {"init", "hash_test_digest", "hash_test_init", "close"}},
      {dir.path("missing"), op::hash_test_init, {0}, "ERROR: opening file " + dir.path("missing") + "\n",
       {"init", "hash_test_digest", "hash_test_init", "close"}},
      {input, op::hash_test_accumulate, {0, -4}, "ERROR: HASH TEST ACCUMULATE, return=-4\n",
       {"init", "hash_test_digest", "hash_test_init", "hash_test_accumulate", "hash_test_accumulate", "close"}},
      {input, op::hash_test_digest, {0, -7}, "ERROR: HASH TEST DIGEST, return=-7\n",
       {"init", "hash_test_digest", "hash_test_init", "hash_test_accumulate", "hash_test_accumulate",
        "hash_test_accumulate", "hash_test_digest", "close"}},
      // A directory opens but cannot be read (Windows does not even open it): no digest of a part
      // of it.
#ifdef _WIN32
      {dir.path(""), op::hash_test_init, {0}, "ERROR: opening file " + dir.path("") + "\n",
       {"init", "hash_test_digest", "hash_test_init", "close"}},
#else
      {dir.path(""), op::hash_test_init, {0}, "ERROR: reading file " + dir.path("") + "\n",
       {"init", "hash_test_digest", "hash_test_init", "close"}},
#endif
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.line);
    fake_zuv::reset();
    fake_zuv::scripted().results[c.failing] = c.results;
    // The update and --test are further work on the same command line; the exact call lists, which
    // hold no update call, show that the first failure ends the run.
    const tool_run run = run_tool({"-d", "emu", "--hash-test", c.path, "-U", input, "--test"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner + c.line);
    EXPECT_EQ(sequence(), c.calls);
  }
}

}  // namespace
