// The buffered bit generator behind zuv.BitGenerator: numpy's bitgen_t over a buffer that a source
// refills, so that no number costs a device request. Its sources: a device read with zuv-feed's
// health rules, or anything else that fills bytes (the share, a Python object).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "health/device_watch.h"
#include "python/src/native_device.h"

namespace zuv::python {

/// numpy's bitgen_t (numpy/random/bitgen.h), the layout numpy's Generator reads from the capsule
/// named "BitGenerator". Declared here so that the build does not need numpy's headers.
struct bitgen_t {
  void* state;
  uint64_t (*next_uint64)(void* state);
  uint32_t (*next_uint32)(void* state);
  double (*next_double)(void* state);
  uint64_t (*next_raw)(void* state);
};

/// Why a source gave no bytes.
struct source_failure {
  enum class kind { none, library, health, source };
  kind what = kind::none;
  int32_t result = 0;   ///< the library's result for kind::library
  std::string message;  ///< what failed, for the exception
  explicit operator bool() const { return what != kind::none; }
};

/// Something that fills a buffer with random bytes.
class byte_source {
 public:
  virtual ~byte_source() = default;
  /// Fills between 1 and `size` bytes at `data` and returns how many, or 0 with `failed` set.
  virtual size_t fill(uint8_t* data, size_t size, source_failure& failed) = 0;
};

/// A device read as zuv-feed reads it: nothing before its start-up test has ended; each refill is
/// one window read in continuous mode, after which the status and statistics are read and the
/// window judged by the health rules (status flags, a restart, the host's repetition count and
/// adaptive proportion tests, the device's failure counters over its recent output). A withheld
/// window is dropped and another read; `withheld_limit` in a row fail the source.
class device_source : public byte_source {
 public:
  static constexpr int withheld_limit = 4;
  explicit device_source(native_device& device) : device_(device) {}
  /// Waits for the start-up test, reads the configuration and the statistics the history starts
  /// from. Called with the device's lock held.
  source_failure prepare();
  size_t fill(uint8_t* data, size_t size, source_failure& failed) override;
  /// Windows withheld so far, and bytes read only for a judgement to have enough to go on.
  uint64_t withheld() const { return withheld_; }

 private:
  source_failure read_window(uint8_t* data, size_t size, size_t evidence, health::judgement& verdict);

  native_device& device_;
  health::device_watch watch_;
  zuv_statistics before_{};
  bool prepared_ = false;
  std::vector<uint8_t> evidence_;
  uint64_t withheld_ = 0;
};

/// The bit generator's state: the buffer and where the next number starts.
class bit_generator {
 public:
  /// Called, without Python's GIL, when a refill fails inside one of numpy's calls.
  using failure_hook = std::function<void(const source_failure&)>;

  bit_generator(std::unique_ptr<byte_source> source, size_t buffer_size, failure_hook on_failure);
  bit_generator(const bit_generator&) = delete;
  bit_generator& operator=(const bit_generator&) = delete;

  bitgen_t* bitgen() { return &bitgen_; }
  /// Copies `size` bytes of the stream to `out`; false, with the failure kept, when the source failed.
  bool take(uint8_t* out, size_t size);
  uint64_t next64();
  uint32_t next32();
  /// The failure that ended the stream; after one, every number is 0 and the hook is called again.
  const source_failure& failure() const { return failure_; }
  byte_source& source() { return *source_; }
  /// Bytes given out so far.
  uint64_t consumed() const { return consumed_; }

 private:
  bool refill(size_t need);
  // The next sizeof(T) bytes of the stream as a T; 0 once the source has failed.
  template <typename T>
  T next();

  bitgen_t bitgen_{};
  std::unique_ptr<byte_source> source_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t consumed_ = 0;
  source_failure failure_;
  failure_hook on_failure_;
};

}  // namespace zuv::python
