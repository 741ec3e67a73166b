#include "noise/noise_pipeline.h"

#include <algorithm>
#include <cstring>

namespace zuv {

namespace {

// Output made ready per round of a read through the queue, and the pieces hashed per batch when
// hashing straight into the host's buffer: large enough to share with a second thread, small
// enough to stay in the caches.
constexpr size_t read_batch = size_t{4} << 20;
constexpr size_t hash_batch_bytes = size_t{1024} << 10;
// Reads at least this large have a thread of the helper's map in the host's buffer ahead of the writes.
constexpr size_t prepared_read = size_t{16} << 20;

// Picked at load time by the CPU (an ifunc), which Windows executables cannot have; nor can a
// ThreadSanitizer build, whose instrumented resolver would run before its runtime is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("popcnt", "default")))
#endif
uint64_t
count_ones(const uint8_t* bytes, size_t size) {
  uint64_t ones = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    ones += static_cast<uint64_t>(__builtin_popcountll(word));
  }
  for (; i < size; ++i) ones += static_cast<uint64_t>(__builtin_popcount(bytes[i]));
  return ones;
}

}  // namespace

noise_pipeline::noise_pipeline(uint64_t seed, const noise_faults& faults, unsigned alpha_exponent)
    : source_(seed, faults), alpha_exponent_(alpha_exponent), tests_(4, alpha_exponent, 8, {}, counters_) {}

noise_pipeline::~noise_pipeline() { conditioner_.finish(); }

void noise_pipeline::restart(const zuv_config& config) {
  conditioner_.finish();
  config_ = config;
  const unsigned n = config.n_lsbits;
  source_.restart(
      source_setup{n, config.initial_level, config.auto_calibration != 0, config.autocalibration_target});
  const test_switches on{config.repetition_count != 0, config.adaptive_proportion != 0,
                         config.bit_count != 0};
  tests_ = health_tests(n, alpha_exponent_, 8u * config.block_size, on, counters_);
  conditioner_ = conditioner(config.hash_input_size, &helper_);
  output_.clear();
  blocks_ = 0;
  samples_ = 0;
  starting_up_ = config.startup_test != 0;
  clean_samples_ = 0;
  settled_ = source_.settled();
  settled_samples_ = 0;
  settled_blocks_ = 0;
  startup_failures_ = block_verdict{};
  withheld_ = 0;
  error_ = false;
  last_verdict_ = block_verdict{};
  block_.assign(config.block_size, 0);
  whole_bytes_ = 8 % n == 0;
  noise_packer_.clear();
  delivered_packer_.clear();
}

void noise_pipeline::pack(const uint8_t* symbols, size_t count, uint8_t* out) {
  const unsigned n = config_.n_lsbits;
  const size_t size = config_.block_size;
  if (n == 8 && count == size) {
    std::memcpy(out, symbols, size);
    return;
  }
  if (n == 4 && count == 2 * size) {
    for (size_t b = 0; b < size; ++b) out[b] = static_cast<uint8_t>(symbols[2 * b] << 4 | symbols[2 * b + 1]);
    return;
  }
  // With the bits held from the block before, the block's samples run from its start to its end
  // and less than a symbol beyond, so they complete exactly its bytes; the bits past its end stay
  // held for the next block.
  noise_packer_.pack(symbols, count, n, out);
}

size_t noise_pipeline::pack_delivered(uint8_t* out) {
  return delivered_packer_.pack(symbols_.data(), block_samples_, config_.n_lsbits, out);
}

bool noise_pipeline::run_block(uint8_t* noise) {
  const unsigned n = config_.n_lsbits;
  const size_t size = config_.block_size;
  const uint64_t end_bit = (blocks_ + 1) * 8 * uint64_t{size};
  // The block's samples are those whose first bit lies in it.
  const size_t count = static_cast<size_t>((end_bit + n - 1) / n - samples_);
  const bool raw_samples = config_.postprocess == 2;
  symbols_.resize(count);
  if (raw_samples) codes_.resize(count);
  // Symbols drawn straight from the stream arrive packed in the block already.
  const bool packed =
      source_.generate(symbols_.data(), raw_samples ? codes_.data() : nullptr, count,
                       noise_packer_.held_bits() == 0 && count * n == 8 * size ? noise : nullptr);
  tests_.test(symbols_.data(), count);
  if (!packed) pack(symbols_.data(), count, noise);
  const block_verdict verdict = tests_.end_block(count_ones(noise, size));
  ++blocks_;
  samples_ += count;
  block_samples_ = count;
  return judge(verdict, count);
}

bool noise_pipeline::judge(const block_verdict& verdict, size_t samples) {
  last_verdict_ = verdict;
  const bool go_on = config_.generate_on_error != 0;
  if (starting_up_) {
    // Nothing is delivered until a stretch of clean blocks; without one in time the start-up fails.
    // The time allowed runs from the block in which the control loop has settled: while the mean
    // code still moves toward its target the low bits of a wide symbol are not balanced, and the
    // bit count fails blocks of a sound source.
    clean_samples_ = verdict.failed() ? 0 : clean_samples_ + samples;
    startup_failures_.repetition |= verdict.repetition;
    startup_failures_.proportion |= verdict.proportion;
    startup_failures_.bit_count |= verdict.bit_count;
    if (!settled_ && source_.settled()) {
      settled_ = true;
      settled_samples_ = samples_;
      settled_blocks_ = blocks_;
    }
    if (clean_samples_ >= startup_clean_samples) {
      starting_up_ = false;
    } else if (settled_ && samples_ - settled_samples_ >= startup_limit_samples &&
               blocks_ - settled_blocks_ >= startup_limit_blocks) {
      // The status shows every test that failed a block of the start-up, not only the last block's.
      last_verdict_ = startup_failures_;
      if (!go_on) enter_error();
      starting_up_ = false;
    }
    return false;
  }
  if (verdict.failed() && !go_on) {
    if (++withheld_ == withheld_limit) enter_error();
    return false;
  }
  withheld_ = 0;
  return true;
}

void noise_pipeline::enter_error() {
  error_ = true;
  output_.clear();
  delivered_packer_.clear();
}

void noise_pipeline::run_block_queued() {
  const size_t size = config_.block_size;
  switch (config_.postprocess) {
    case 0:
      if (whole_bytes_) {
        if (!run_block(conditioner_.reserve(size))) conditioner_.unreserve(size);
      } else if (run_block(block_.data())) {
        conditioner_.unreserve(size + 1 - pack_delivered(conditioner_.reserve(size + 1)));
      }
      break;
    case 1:
      if (whole_bytes_) {
        if (!run_block(output_.extend(size))) output_.shrink(size);
      } else if (run_block(block_.data())) {
        output_.shrink(size + 1 - pack_delivered(output_.extend(size + 1)));
      }
      break;
    default:
      if (run_block(block_.data())) append_codes(codes_.data(), block_samples_, output_);
      break;
  }
}

bool noise_pipeline::produce(size_t wanted) {
  if (output_.size() >= wanted) return !error_;
  if (config_.postprocess == 0) {
    const size_t pieces_wanted = (wanted - output_.size() + 31) / 32;
    while (!error_ && conditioner_.pieces() < pieces_wanted) run_block_queued();
    if (error_) return false;
    const size_t pieces = conditioner_.pieces();
    conditioner_.begin(pieces, output_.extend(32 * pieces));
    return conditioner_.finish();
  }
  while (!error_ && output_.size() < wanted) run_block_queued();
  return !error_;
}

bool noise_pipeline::prepare(size_t size) { return !error_ && (output_.size() >= size || produce(size)); }

void noise_pipeline::begin_read(uint8_t* out, size_t size) {
  if (size >= prepared_read) helper_.prepare(out, size);
}

void noise_pipeline::end_read() { helper_.stop_preparing(); }

bool noise_pipeline::read_noise_directly(uint8_t*& out, size_t& size) {
  const size_t block = config_.block_size;
  while (size >= block) {
    if (run_block(out)) {
      out += block;
      size -= block;
      delivered_ += block;
    } else if (error_) {
      return false;
    }
  }
  return true;
}

bool noise_pipeline::hash_directly(uint8_t*& out, size_t& size) {
  // Gathers a batch of pieces while the one before is hashed into the host's buffer.
  const size_t batch = std::max<size_t>(hash_batch_bytes / config_.hash_input_size, 1);
  bool ok = true;
  while (ok && size >= 32) {
    const size_t pieces = std::min(size / 32, batch);
    while (!error_ && conditioner_.pieces() < pieces) run_block_queued();
    ok = conditioner_.finish() && !error_;
    if (!ok) break;
    conditioner_.begin(pieces, out);
    out += 32 * pieces;
    size -= 32 * pieces;
    delivered_ += 32 * pieces;
  }
  return conditioner_.finish() && ok;
}

bool noise_pipeline::read(uint8_t* out, size_t size) {
  const size_t ready = output_.take(out, size);
  delivered_ += ready;
  out += ready;
  size -= ready;
  if (size == 0) return true;
  if (error_) return false;
  // Large reads go straight into the host's buffer; what is left over goes through the queue.
  // Raw noise of symbols that split bytes always goes through the queue.
  if (config_.postprocess == 0 || (config_.postprocess == 1 && whole_bytes_)) {
    begin_read(out, size);
    const bool ok = config_.postprocess == 1 ? read_noise_directly(out, size) : hash_directly(out, size);
    end_read();
    if (!ok) return false;
  }
  // Raw samples, and raw noise of symbols that split bytes, come through the queue: the host's
  // buffer is mapped in meanwhile.
  const bool prepared = size >= prepared_read;
  begin_read(out, size);
  bool ok = true;
  while (ok && size > 0) {
    ok = produce(std::min(size, read_batch));
    const size_t moved = ok ? output_.take(out, size) : 0;
    delivered_ += moved;
    out += moved;
    size -= moved;
  }
  if (prepared) end_read();
  return ok;
}

}  // namespace zuv
