#include "provider/seed_device.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "health/health_rules.h"
#include "provider/draw_lock.h"

namespace zuv::provider {

namespace {

std::string failed_text(const std::string& what, int32_t result) {
  return what + " failed, result " + std::to_string(result);
}

// A failed call on an open device: a refusal comes from a device that is there, anything else
// has lost it.
draw_result failed_call(const char* what, int32_t result) {
  return {result == ZUV_ERR_NACK ? failure::unhealthy : failure::lost,
          failed_text(what, result) + (result == ZUV_ERR_NACK ? " (refused by the device)" : "")};
}

draw_result emulated_refused() {
  return {failure::emulated,
          "emu is a seeded generator for tests, not a noise source: it seeds nothing unless the provider's "
          "section says allow_emulated = yes"};
}

}  // namespace

seed_device::seed_device(provider_settings settings)
    : settings_(std::move(settings)), generation_(fork_generation()) {}

draw_result seed_device::open_device(zuv_context& context, zuv_config& config, zuv_statistics& statistics) {
  // A device that serves one host at a time is busy while another program draws from it (-3 from
  // a serial line opened exclusively, -7 from a daemon that closes a second connection): tried
  // again for up to one timeout, since a draw takes a few milliseconds.
  const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.timeout_ms);
  int32_t r = ZUV_OK;
  for (int attempt = 0;; ++attempt) {
    r = zuv_init(&context, settings_.interface, settings_.device.c_str(), settings_.timeout_ms,
                 settings_.max_read_size);
    const bool busy = r == ZUV_ERR_CANNOT_OPEN || r == ZUV_ERR_LINK;
    if (!busy || std::chrono::steady_clock::now() >= busy_until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt % 8));
  }
  if (r == ZUV_ERR_INVALID_ARGUMENT) {
    return {failure::settings, "the library refuses the device name " + settings_.device +
                                   " or one of its settings for the interface (result -2)"};
  }
  if (r != ZUV_OK) return {failure::cannot_open, failed_text("opening " + settings_.device, r)};
  // Nothing before the start-up test has ended, waited for at most ten timeouts; a device left
  // streaming answers no status until stopped.
  const auto deadline =
      std::chrono::steady_clock::now() + 10 * std::chrono::milliseconds(settings_.timeout_ms);
  for (bool stopped = false;;) {
    zuv_status status{};
    const int32_t s = zuv_cmd_get_status(&context, &status);
    if (s == ZUV_ERR_NACK && !stopped) {
      stopped = true;
      if (const int32_t t = zuv_cmd_stop(&context); t != ZUV_OK)
        return failed_call("stopping continuous mode", t);
      continue;
    }
    if (s != ZUV_OK) return failed_call("reading the status", s);
    if (health::judge_status(status).verdict != health::state::starting) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      return {failure::unhealthy, "the device's start-up test has not ended"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (const int32_t c = zuv_cmd_get_config(&context, &config); c != ZUV_OK) {
    return failed_call("reading the configuration", c);
  }
  if (const int32_t t = zuv_cmd_get_statistics(&context, &statistics); t != ZUV_OK) {
    return failed_call("reading the statistics", t);
  }
  if (const std::string refusal = health::refusal_to_credit(config); !refusal.empty()) {
    return {failure::not_credited, refusal};
  }
  const double credit = health::credited_entropy(config, std::nullopt);
  if (credit <= 0) {
    return {failure::not_credited,
            "postprocess " + std::to_string(config.postprocess) + " is credited with no entropy"};
  }
  credit_ = credit;
  watch_.configure(config, credit);
  watch_.opened(statistics);
  return {};
}

draw_result seed_device::read_judged(zuv_context& context, const zuv_statistics& before, size_t size,
                                     size_t evidence, std::vector<uint8_t>& out, bool& streaming) {
  out.assign(size + evidence, 0);
  if (const int32_t r = zuv_cmd_start(&context, ZUV_START_CONTINUOUS, nullptr, 0); r != ZUV_OK) {
    return failed_call("starting continuous mode", r);
  }
  streaming = true;
  // The draw's own bytes in a call of their own, so that a device too slow for them fails within
  // the library's deadline for a small read; the evidence after them.
  int32_t read = zuv_read_continuous(&context, out.data(), static_cast<uint32_t>(size));
  if (read == ZUV_OK && evidence > 0) {
    read = zuv_read_continuous(&context, out.data() + size, static_cast<uint32_t>(evidence));
  }
  // What the device says after the bytes decides whether they are good.
  zuv_status status{};
  zuv_statistics after{};
  int32_t r = zuv_cmd_stop(&context);
  if (r == ZUV_OK) streaming = false;
  if (r == ZUV_OK) r = zuv_cmd_get_status(&context, &status);
  if (r == ZUV_OK) r = zuv_cmd_get_statistics(&context, &after);
  health::judgement verdict;
  if (read == ZUV_OK && r == ZUV_OK) {
    verdict = watch_.judge(before, after, status, out.data(), out.size(), std::chrono::steady_clock::now());
  }
  if (read == ZUV_ERR_NACK) {
    // Its error state, which a reset ends: the next draw may find it healthy again.
    zuv_cmd_reset(&context);
    return {failure::unhealthy, "the device refused to read (its error state)"};
  }
  if (read != ZUV_OK) return {failure::lost, failed_text("reading", read)};
  if (r != ZUV_OK) return failed_call("reading the status and statistics", r);
  if (verdict.verdict != health::state::healthy) return {failure::unhealthy, verdict.reason};
  return {};
}

template <typename SizeFor>
draw_result seed_device::draw(SizeFor size_for, std::vector<uint8_t>& out) {
  if (health::names_emulated_device(settings_.device) && !settings_.allow_emulated) return emulated_refused();
  const draw_guard lock;
  if (const unsigned generation = fork_generation(); generation != generation_) {
    generation_ = generation;
    watch_.forget();
  }
  zuv_context context{};
  zuv_config config{};
  zuv_statistics before{};
  draw_result result = open_device(context, config, before);
  const bool opened = result.kind != failure::cannot_open && result.kind != failure::settings;
  bool streaming = false;
  if (result) {
    const std::optional<size_t> size = size_for(*credit_, result);
    if (size) {
      // Too little of the device's recent output seen to judge by its failure counters: more of it
      // is read, judged with the draw and kept for the draws after it, but handed to no one.
      const auto evidence =
          static_cast<size_t>(watch_.evidence_missing(*size, std::chrono::steady_clock::now()));
      result = read_judged(context, before, *size, evidence, out, streaming);
      OPENSSL_cleanse(out.data() + *size, out.size() - *size);
      out.resize(*size);
    }
  }
  if (opened) {
    // The device is left as it was found: not streaming, and free for other hosts.
    if (streaming) zuv_cmd_stop(&context);
    zuv_close(&context);
  }
  if (!result) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
  }
  return result;
}

double seed_device::entropy_per_byte(draw_result& result) {
  {
    const draw_guard lock;
    if (credit_) {
      result = {};
      return *credit_;
    }
  }
  std::vector<uint8_t> none;
  result = draw([](double, draw_result&) { return std::optional<size_t>(); }, none);
  return result ? credit_.value_or(0) : 0;
}

draw_result seed_device::draw_entropy(unsigned bits, size_t min_size, size_t max_size,
                                      std::vector<uint8_t>& out) {
  return draw([&](double per_byte,
                  draw_result& result) { return seed_size(bits, min_size, max_size, per_byte, result); },
              out);
}

draw_result seed_device::draw_full_entropy(uint8_t* out, size_t size) {
  std::vector<uint8_t> bytes;
  const draw_result result = draw(
      [&](double per_byte, draw_result& failed) {
        return full_entropy(per_byte, failed) ? std::optional<size_t>(size) : std::nullopt;
      },
      bytes);
  if (result) {
    std::copy(bytes.begin(), bytes.end(), out);
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  return result;
}

}  // namespace zuv::provider
