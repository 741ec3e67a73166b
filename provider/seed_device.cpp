#include "provider/seed_device.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "health/health_rules.h"

namespace zuv::provider {

namespace {

std::string device_failure(const std::string& what, int32_t result) {
  return what + " failed, result " + std::to_string(result);
}

}  // namespace

seed_device::seed_device(provider_settings settings) : settings_(std::move(settings)) {}

seed_device::~seed_device() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (open_ && owner_ == getpid()) close_locked();
}

void seed_device::close_locked() {
  zuv_close(&context_);
  open_ = false;
}

draw_result seed_device::failed_call(const char* what, int32_t result) {
  // A refusal comes from a device that is there; anything else loses it, and the next draw opens
  // it again.
  if (result == ZUV_ERR_NACK)
    return {failure::unhealthy, device_failure(what, result) + " (refused by the device)"};
  close_locked();
  return {failure::lost, device_failure(what, result)};
}

draw_result seed_device::open_locked() {
  if (open_ && owner_ != getpid()) {
    // Forked: the context and its link are the parent's. Dropped without a word on the link;
    // this process opens the device for itself.
    context_ = zuv_context{};
    open_ = false;
  }
  if (open_) return {};
  const int32_t r = zuv_init(&context_, settings_.interface, settings_.device.c_str(), settings_.timeout_ms,
                             settings_.max_read_size);
  if (r != ZUV_OK)
    return {failure::cannot_open, "opening " + settings_.device + " failed, result " + std::to_string(r)};
  open_ = true;
  owner_ = getpid();
  // Nothing before the start-up test has ended, waited for at most ten timeouts; a device left
  // streaming answers no status until stopped.
  const auto deadline =
      std::chrono::steady_clock::now() + 10 * std::chrono::milliseconds(settings_.timeout_ms);
  for (bool stopped = false;;) {
    zuv_status status{};
    const int32_t s = zuv_cmd_get_status(&context_, &status);
    if (s == ZUV_ERR_NACK && !stopped) {
      stopped = true;
      if (const int32_t t = zuv_cmd_stop(&context_); t != ZUV_OK)
        return failed_call("stopping continuous mode", t);
      continue;
    }
    if (s != ZUV_OK) return failed_call("reading the status", s);
    if (health::judge_status(status).verdict != health::state::starting) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      close_locked();
      return {failure::unhealthy, "the device's start-up test has not ended"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (const int32_t r2 = zuv_cmd_get_config(&context_, &config_); r2 != ZUV_OK) {
    return failed_call("reading the configuration", r2);
  }
  if (const int32_t r3 = zuv_cmd_get_statistics(&context_, &before_); r3 != ZUV_OK) {
    return failed_call("reading the statistics", r3);
  }
  credit_ = health::credited_entropy(config_, std::nullopt);
  return {};
}

double seed_device::entropy_per_byte(draw_result& result) {
  const std::lock_guard<std::mutex> lock(mutex_);
  result = open_locked();
  return result ? credit_ : 0;
}

draw_result seed_device::draw(uint8_t* out, size_t size) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::memset(out, 0, size);
  draw_result result = open_locked();
  if (!result) return result;
  if (const std::string refusal = health::refusal_to_credit(config_); !refusal.empty()) {
    return {failure::not_credited, refusal};
  }
  if (credit_ <= 0) {
    return {failure::not_credited,
            "postprocess " + std::to_string(config_.postprocess) + " is credited with no entropy"};
  }
  if (const int32_t r = zuv_cmd_start(&context_, 0, nullptr, 0); r != ZUV_OK)
    return failed_call("starting continuous mode", r);
  const int32_t read = zuv_read_continuous(&context_, out, static_cast<uint32_t>(size));
  if (const int32_t r = zuv_cmd_stop(&context_); r != ZUV_OK) {
    std::memset(out, 0, size);
    return failed_call("stopping continuous mode", r);
  }
  zuv_status status{};
  zuv_statistics after{};
  if (const int32_t r = zuv_cmd_get_status(&context_, &status); r != ZUV_OK) {
    std::memset(out, 0, size);
    return failed_call("reading the status", r);
  }
  if (const int32_t r = zuv_cmd_get_statistics(&context_, &after); r != ZUV_OK) {
    std::memset(out, 0, size);
    return failed_call("reading the statistics", r);
  }
  const health::judgement verdict = health::judge_window(config_, before_, after, status, size);
  before_ = after;
  if (read == ZUV_OK && verdict.verdict == health::state::healthy) return {};
  std::memset(out, 0, size);
  if (read == ZUV_OK) return {failure::unhealthy, verdict.reason};
  if (read != ZUV_ERR_NACK) {
    close_locked();
    return {failure::lost, device_failure("reading", read)};
  }
  // Its error state, which a reset ends: the next draw opens it again and may find it healthy.
  zuv_cmd_reset(&context_);
  close_locked();
  return {failure::unhealthy, "the device refused to read (its error state)" +
                                  (verdict.reason.empty() ? std::string() : ": " + verdict.reason)};
  return {};
}

}  // namespace zuv::provider
