// The emulated device's generator from noise to output: samples from the noise source, the
// health tests on their symbols, blocks of `block_size` noise bytes judged one by one, the
// start-up rule, withholding and the error state, and the post-processing of delivered blocks.
// A block is judged on its `block_size` bytes of the noise bit stream but delivered or withheld
// as the whole samples whose first bit lies in it, so whatever is withheld is whole symbols and
// the raw noise stays aligned on symbols whatever n is. Everything is driven by what the host
// takes, so the same seed gives the same bytes however the host splits its requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/zuv.h"
#include "noise/conditioning.h"
#include "noise/health_tests.h"
#include "noise/noise_source.h"
#include "noise/symbol_packer.h"

namespace zuv {

/// Samples of a clean stretch that end the start-up, and the least it may take before failing,
/// counted from the block in which the LED control loop has settled.
constexpr uint64_t startup_clean_samples = 4096;
constexpr uint64_t startup_limit_samples = 16384;
constexpr uint32_t startup_limit_blocks = 8;
/// Withheld blocks in a row that put the device in its error state.
constexpr uint32_t withheld_limit = 16;

class noise_pipeline {
 public:
  noise_pipeline(uint64_t seed, const noise_faults& faults, unsigned alpha_exponent);
  ~noise_pipeline();
  noise_pipeline(const noise_pipeline&) = delete;
  noise_pipeline& operator=(const noise_pipeline&) = delete;

  /// Starts over with `config`: tests, level, partial blocks, start-up rule and output; the
  /// error state ends. Counters, sample count and streams go on.
  void restart(const zuv_config& config);
  /// The next `size` output bytes; false when the error state came first or on the way.
  bool read(uint8_t* out, size_t size);
  /// Makes at least `size` output bytes ready; false in the error state.
  bool prepare(size_t size);
  /// The host will read `size` bytes into `out` next (after a wait, say): a large buffer is mapped
  /// in from now on, until end_read().
  void begin_read(uint8_t* out, size_t size);
  /// Ends what begin_read() started; afterwards nothing touches the host's buffer.
  void end_read();

  bool in_error() const { return error_; }
  const block_verdict& last_verdict() const { return last_verdict_; }
  const failure_counters& counters() const { return counters_; }
  /// Output bytes handed to the host since power-up.
  uint64_t delivered() const { return delivered_; }
  const noise_source& source() const { return source_; }

 private:
  // Makes at least `wanted` output bytes ready in the queue; false in the error state.
  bool produce(size_t wanted);
  // Runs the next block with its noise bytes written to `noise`: true when it is delivered.
  bool run_block(uint8_t* noise);
  // Runs the next block into the queue (mode 1), the conditioner (mode 0) or as codes (mode 2).
  void run_block_queued();
  // Packs the symbols of the block just delivered after those delivered before it into `out`,
  // which has room for block_size + 1 bytes; the bytes completed.
  size_t pack_delivered(uint8_t* out);
  // Fill the host's buffer directly with whole blocks (mode 1) or digests (mode 0), moving `out`
  // and `size` on; false in the error state.
  bool read_noise_directly(uint8_t*& out, size_t& size);
  bool hash_directly(uint8_t*& out, size_t& size);
  void pack(const uint8_t* symbols, size_t count, uint8_t* out);
  bool judge(const block_verdict& verdict, size_t samples);
  void enter_error();

  noise_source source_;
  unsigned alpha_exponent_;
  failure_counters counters_;
  zuv_config config_{};
  health_tests tests_;
  helper_thread helper_;
  conditioner conditioner_;
  byte_queue output_;
  uint64_t delivered_ = 0;

  uint64_t blocks_ = 0;   // blocks since the restart
  uint64_t samples_ = 0;  // samples since the restart
  bool starting_up_ = false;
  uint64_t clean_samples_ = 0;  // start-up: samples of the current stretch without a failing block
  bool settled_ = false;        // start-up: the control loop has settled, at these counts
  uint64_t settled_samples_ = 0;
  uint64_t settled_blocks_ = 0;
  block_verdict startup_failures_;  // start-up: the tests that failed any of its blocks
  uint32_t withheld_ = 0;       // withheld blocks in a row
  bool error_ = false;
  block_verdict last_verdict_;

  std::vector<uint8_t> symbols_;
  std::vector<uint16_t> codes_;
  std::vector<uint8_t> block_;  // a block's noise bytes, when they are not what it delivers
  size_t block_samples_ = 0;    // samples of the last block
  // With n dividing 8 a block's samples fill its bytes exactly, and its noise bytes are what it
  // delivers. Otherwise a sample may run on into the next block: the noise stream carries its
  // last bits over, and the symbols delivered are packed on their own, continuously.
  bool whole_bytes_ = true;
  symbol_packer noise_packer_;
  symbol_packer delivered_packer_;
};

}  // namespace zuv
