#include "python/src/bit_generator.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "health/health_rules.h"

namespace zuv::python {

namespace {

using clock = std::chrono::steady_clock;

source_failure library_failure(const char* what, int32_t result) {
  return {source_failure::kind::library, result, std::string(what) + " failed"};
}

uint64_t next_uint64(void* state) { return static_cast<bit_generator*>(state)->next64(); }
uint32_t next_uint32(void* state) { return static_cast<bit_generator*>(state)->next32(); }
double next_double(void* state) {
  // 53 random bits over [0, 1), as numpy's own generators make a double.
  return static_cast<double>(static_cast<bit_generator*>(state)->next64() >> 11) * (1.0 / 9007199254740992.0);
}

}  // namespace

source_failure device_source::prepare() {
  // A device left streaming answers no status until it is stopped.
  const auto deadline = clock::now() + 10 * std::chrono::milliseconds(std::max(device_.timeout_ms(), 100));
  zuv_context* context = device_.context();
  for (bool stopped = false;;) {
    zuv_status status{};
    const int32_t r = zuv_cmd_get_status(context, &status);
    if (r == ZUV_ERR_NACK && !stopped) {
      stopped = true;
      if (const int32_t s = zuv_cmd_stop(context); s != ZUV_OK) return library_failure("zuv_cmd_stop", s);
      continue;
    }
    if (r != ZUV_OK) return library_failure("zuv_cmd_get_status", r);
    if (health::judge_status(status).verdict != health::state::starting) break;
    if (clock::now() >= deadline) {
      return {source_failure::kind::health, 0, "the device's start-up test has not ended"};
    }
    // The start-up test runs for a while: its end is polled for, as zuv-feed does.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  zuv_config config{};
  if (const int32_t r = zuv_cmd_get_config(context, &config); r != ZUV_OK) {
    return library_failure("zuv_cmd_get_config", r);
  }
  if (const int32_t r = zuv_cmd_get_statistics(context, &before_); r != ZUV_OK) {
    return library_failure("zuv_cmd_get_statistics", r);
  }
  // The host's tests hold the bytes to the entropy the share would serve them with.
  watch_.configure(config,
                   health::refusal_to_credit(config).empty() ? health::credited_entropy(config, std::nullopt) : 0);
  watch_.opened(before_);
  prepared_ = true;
  return {};
}

source_failure device_source::read_window(uint8_t* data, size_t size, size_t evidence,
                                          health::judgement& verdict) {
  zuv_context* context = device_.context();
  if (const int32_t r = zuv_cmd_start(context, ZUV_START_CONTINUOUS, nullptr, 0); r != ZUV_OK) {
    return library_failure("zuv_cmd_start", r);
  }
  evidence_.resize(evidence);
  int32_t read = device_.fill(data, size, true);
  if (read == ZUV_OK) watch_.test(data, size);
  if (read == ZUV_OK && evidence > 0) {
    read = device_.fill(evidence_.data(), evidence, true);
    if (read == ZUV_OK) watch_.test(evidence_.data(), evidence);
  }
  // What the device says after the bytes decides whether they are good.
  const int32_t stopped = zuv_cmd_stop(context);
  if (read == ZUV_ERR_NACK) {
    // Its error state, which a reset ends; the start-up test runs again before the next read.
    zuv_cmd_reset(context);
    prepared_ = false;
    verdict = {health::state::unhealthy, "the device refused to read (its error state)", {}};
    return {};
  }
  if (read != ZUV_OK) return library_failure("zuv_read_continuous", read);
  if (stopped != ZUV_OK) return library_failure("zuv_cmd_stop", stopped);
  zuv_status status{};
  zuv_statistics after{};
  if (const int32_t r = zuv_cmd_get_status(context, &status); r != ZUV_OK) {
    return library_failure("zuv_cmd_get_status", r);
  }
  if (const int32_t r = zuv_cmd_get_statistics(context, &after); r != ZUV_OK) {
    return library_failure("zuv_cmd_get_statistics", r);
  }
  verdict = watch_.judge_tested(before_, after, status, size + evidence, clock::now());
  before_ = after;
  return {};
}

size_t device_source::fill(uint8_t* data, size_t size, source_failure& failed) {
  const auto guard = device_.lock();
  if (!device_.open()) {
    failed = {source_failure::kind::library, ZUV_ERR_INVALID_ARGUMENT, "the device is closed"};
    return 0;
  }
  std::string reasons;
  for (int attempt = 0; attempt < withheld_limit; ++attempt) {
    // A window that ends one of the host's test windows, and what the history lacks to judge it,
    // read beside it and handed to no one.
    if (!prepared_) {
      failed = prepare();
      if (failed) return 0;
    }
    const auto own = static_cast<size_t>(watch_.whole_windows(size));
    const auto evidence = static_cast<size_t>(watch_.evidence_missing(own, clock::now()));
    health::judgement verdict;
    failed = read_window(data, own, evidence, verdict);
    if (failed) return 0;
    if (verdict.verdict == health::state::healthy) return own;
    ++withheld_;
    reasons += (reasons.empty() ? "" : "; ") + verdict.reason;
  }
  failed = {source_failure::kind::health, 0,
            "the device failed its health rules on " + std::to_string(withheld_limit) +
                " windows in a row: " + reasons};
  return 0;
}

bit_generator::bit_generator(std::unique_ptr<byte_source> source, size_t buffer_size, failure_hook on_failure)
    : source_(std::move(source)), buffer_(std::max<size_t>(buffer_size, 64)), on_failure_(std::move(on_failure)) {
  bitgen_ = {this, next_uint64, next_uint32, next_double, next_uint64};
}

bool bit_generator::refill(size_t need) {
  if (failure_) {
    if (on_failure_) on_failure_(failure_);
    return false;
  }
  // What is left moves to the front; the source fills the rest.
  std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  while (end_ < need) {
    const size_t got = source_->fill(buffer_.data() + end_, buffer_.size() - end_, failure_);
    if (failure_) {
      if (on_failure_) on_failure_(failure_);
      return false;
    }
    end_ += got;
  }
  return true;
}

bool bit_generator::take(uint8_t* out, size_t size) {
  while (size > 0) {
    if (begin_ == end_ && !refill(1)) return false;
    const size_t part = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, part);
    begin_ += part;
    consumed_ += part;
    out += part;
    size -= part;
  }
  return true;
}

template <typename T>
T bit_generator::next() {
  if (end_ - begin_ < sizeof(T) && !refill(sizeof(T))) return 0;
  T value;
  std::memcpy(&value, buffer_.data() + begin_, sizeof(T));
  begin_ += sizeof(T);
  consumed_ += sizeof(T);
  return value;
}

uint64_t bit_generator::next64() { return next<uint64_t>(); }

uint32_t bit_generator::next32() { return next<uint32_t>(); }

}  // namespace zuv::python
