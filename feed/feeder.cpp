#include "feed/feeder.h"

#include <algorithm>
#include <cmath>

#include "feed/log.h"

namespace zuv::feed {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double unix_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double seconds(milliseconds duration) { return static_cast<double>(duration.count()) / 1000; }

// What an opening that fails with `result` says of the device: that another host holds it. A
// serial line held by another program is refused at once (-3: it is locked, or in exclusive mode);
// zuv-emulator, as a device on the network, closes a second host's connection at once, so the
// greeting fails (-7).
bool held_by_another_host(int32_t result) { return result == ZUV_ERR_CANNOT_OPEN || result == ZUV_ERR_LINK; }

}  // namespace

feeder::feeder(const feed_settings& settings, feed_metrics& metrics, output_channel* output,
               entropy_pool* pool, share::reserve* reserve)
    : settings_(settings), metrics_(metrics), output_(output), pool_(pool), reserve_(reserve) {}

feeder::~feeder() { close_device(); }

feeder::outcome feeder::failed(const char* what, int32_t result) {
  metrics_.update([&](feed_counts& counts) { ++counts.errors[result]; });
  log_line("%s failed, result %d", what, static_cast<int>(result));
  return result == ZUV_ERR_NACK ? outcome::refused : outcome::lost;
}

void feeder::report_if_asked() {
  const signal_requests requests = take_signal_requests();
  if (requests.report) log_line("%s", statistics_line(metrics_.snapshot()).c_str());
  if (requests.reopen) {
    if (reload_) {
      reload_();
    } else {
      reopen_ = true;
    }
  }
}

feeder::outcome feeder::open_device() {
  const int32_t r = zuv_init(&context_, settings_.interface, settings_.device.c_str(), settings_.timeout_ms,
                             settings_.max_read_size);
  if (r == ZUV_ERR_INVALID_ARGUMENT) {
    log_line("cannot open %s: the device name or a setting is invalid for the interface (result -2)",
             settings_.device.c_str());
    return outcome::fatal;
  }
  if (r == ZUV_ERR_NOT_A_DEVICE) {
    log_line("cannot open %s: it is not a serial device (result -12); give the device's own path, such as "
             "/dev/ttyACM0",
             settings_.device.c_str());
    return outcome::fatal;
  }
  if (r == ZUV_ERR_PERMISSION && !opened_before_) {
    // Not a device that went away: this user may not open it (a device that comes back after being
    // unplugged may be refused for a moment while its permissions are set, and is tried again).
    log_line(
        "cannot open %s: permission denied (result -10); the user needs the device's group (often "
        "dialout) or read and write access to it",
        settings_.device.c_str());
    return outcome::fatal;
  }
  const bool busy = held_by_another_host(r);
  metrics_.update([&](feed_counts& counts) { counts.device_busy = busy; });
  // Not a failed call but a device in use: the caller waits for it, with the same pauses.
  if (busy) return outcome::busy;
  if (r != ZUV_OK) return failed("opening the device", r);
  open_ = true;
  return prepare();
}

feeder::outcome feeder::open_quietly() {
  if (open_) return outcome::ok;
  quiet_open_ = true;
  const outcome o = open_device();
  quiet_open_ = false;
  return o;
}

bool feeder::in_process_device() const { return health::names_emulated_device(settings_.device); }

void feeder::close_device(bool until_next_feed) {
  if (!until_next_feed) metrics_.update([](feed_counts& counts) { counts.device_up = false; });
  if (!open_) return;
  // The device is left as it was found: not streaming.
  if (continuous_) zuv_cmd_stop(&context_);
  zuv_close(&context_);
  open_ = continuous_ = false;
}

feeder::outcome feeder::prepare() {
  // Nothing before the start-up test has ended; a device left streaming answers no status.
  const auto deadline = clock::now() + startup_limit;
  bool stopped = false;
  for (;;) {
    zuv_status status{};
    int32_t r = zuv_cmd_get_status(&context_, &status);
    if (r == ZUV_ERR_NACK && !stopped) {
      stopped = true;
      r = zuv_cmd_stop(&context_);
      if (r != ZUV_OK) return failed("stopping continuous mode", r);
      continue;
    }
    if (r != ZUV_OK) return failed("reading the status", r);
    if (health::judge_status(status).verdict != health::state::starting) break;
    if (clock::now() >= deadline) {
      log_line("the device's start-up test has not ended within %.0f s", seconds(startup_limit));
      return outcome::lost;
    }
    // Signals are taken here too: the pause ends at once while one is pending.
    report_if_asked();
    if (stop_requested()) return outcome::finished;
    if (reopen_) return outcome::reopen;
    pause_for(milliseconds(100));
  }
  if (const int32_t r = zuv_cmd_get_config(&context_, &config_); r != ZUV_OK) {
    return failed("reading the configuration", r);
  }
  if (pool_ != nullptr) {
    const std::string refusal = health::refusal_to_credit(config_);
    if (!refusal.empty()) {
      log_line("refusing to credit entropy: %s; switch it off with zuv-cli -G 0", refusal.c_str());
      return outcome::fatal;
    }
    credit_per_byte_ = health::credited_entropy(config_, settings_.credit);
    // --credit 0 asks for bytes mixed into the pool with no credit; otherwise a configuration
    // that supports none is a mistake.
    const bool no_credit_asked = settings_.credit && *settings_.credit == 0;
    if (credit_per_byte_ <= 0 && !no_credit_asked) {
      log_line(
          "refusing to feed the kernel: the configuration (postprocess %d) is credited with no entropy%s",
          config_.postprocess, config_.postprocess == 2 ? " unless --credit says how much" : "");
      return outcome::fatal;
    }
  }
  // What each byte that the share serves carries: what the kernel would be credited with, and
  // nothing where the configuration may not be credited.
  double served_credit = 0;
  if (reserve_ != nullptr) {
    served_credit = pool_ != nullptr                                  ? credit_per_byte_
                    : health::refusal_to_credit(config_).empty() ? health::credited_entropy(config_, settings_.credit)
                                                                   : 0;
    reserve_->set_entropy_per_byte(served_credit);
  }
  // The host's tests hold the bytes to the entropy they are credited with, or, where nothing is
  // credited, to what the configuration supports.
  watch_.configure(config_, pool_ != nullptr ? credit_per_byte_ : served_credit);
  if (output_ != nullptr && config_.generate_on_error != 0 && !warned_generate_on_error_) {
    warned_generate_on_error_ = true;
    log_line(
        "the device delivers the blocks that fail its health tests (generate_on_error 1): every window in "
        "which a test fails is withheld, and a healthy source fails now and then; switch it off with "
        "zuv-cli -G 0");
  }
  if (const int32_t r = zuv_cmd_get_statistics(&context_, &before_); r != ZUV_OK) {
    return failed("reading the statistics", r);
  }
  watch_.opened(before_);
  metrics_.update([&](feed_counts& counts) {
    counts.device_up = true;
    counts.device = before_;
  });
  if (!quiet_open_)
    log_line(
        "device %s open: postprocess %d, n_lsbits %d, hash_input_size %d, generate_on_error %d; %.2f bits of "
        "entropy per byte supported",
        settings_.device.c_str(), config_.postprocess, config_.n_lsbits, config_.hash_input_size,
        config_.generate_on_error, health::supported_entropy(config_));
  return outcome::ok;
}

feeder::outcome feeder::read_window(uint32_t size, uint32_t minimum, uint32_t& read) {
  read = 0;
  const auto begin = clock::now();
  while (read < size) {
    const uint32_t part = std::min(chunk_, size - read);
    const auto start = clock::now();
    if (const int32_t r = zuv_read_continuous(&context_, buffer_.data() + read, part); r != ZUV_OK) {
      return failed("reading", r);
    }
    // Tested while the piece is still in the processor's caches.
    watch_.test(buffer_.data() + read, part);
    read += part;
    // Reads of a tenth to half a second: long enough to keep a fast device busy, short enough for
    // a stop to be seen soon and a window to end on time on a slow one.
    const auto took = clock::now() - start;
    if (took < milliseconds(100) && chunk_ < window_bytes) {
      chunk_ *= 2;
    } else if (took > milliseconds(500) && chunk_ > 1024) {
      chunk_ /= 2;
    }
    if ((read >= minimum && clock::now() - begin >= window_time) || stop_requested()) break;
  }
  return outcome::ok;
}

feeder::outcome feeder::check(uint32_t bytes, health::judgement& verdict) {
  if (continuous_) {
    continuous_ = false;
    if (const int32_t r = zuv_cmd_stop(&context_); r != ZUV_OK) return failed("stopping continuous mode", r);
  }
  zuv_status status{};
  zuv_statistics after{};
  if (const int32_t r = zuv_cmd_get_status(&context_, &status); r != ZUV_OK)
    return failed("reading the status", r);
  if (const int32_t r = zuv_cmd_get_statistics(&context_, &after); r != ZUV_OK) {
    return failed("reading the statistics", r);
  }
  verdict = watch_.judge_tested(before_, after, status, bytes, clock::now());
  before_ = after;
  const health::host_failures host = watch_.last_host_failures();
  metrics_.update([&](feed_counts& counts) {
    counts.device = after;
    counts.host_failures.repetition += host.repetition;
    counts.host_failures.proportion += host.proportion;
    counts.health_failures.repetition_count += verdict.failures.repetition_count;
    counts.health_failures.adaptive_proportion += verdict.failures.adaptive_proportion;
    counts.health_failures.bit_count += verdict.failures.bit_count;
  });
  return outcome::ok;
}

feeder::outcome feeder::supply(const uint8_t* data, uint32_t size) {
  if (reserve_ != nullptr) {
    reserve_->put(data, size, clock::now());
    supplied(size, 0);
  } else if (pool_ != nullptr) {
    const double credited = std::floor(size * credit_per_byte_);
    const std::string error = pool_->add(data, size, static_cast<uint32_t>(credited));
    if (!error.empty()) {
      log_line("adding to the kernel's entropy pool failed: %s", error.c_str());
      return outcome::fatal;
    }
    supplied(size, credited);
  } else {
    // Written and counted piece by piece, so that the counts keep up with a slow reader.
    for (uint32_t done = 0; done < size;) {
      const uint32_t piece = std::min<uint32_t>(size - done, 65536);
      switch (output_->write_all(data + done, piece)) {
        case write_result::reader_gone:
          log_line("the output's reader went away");
          return outcome::finished;
        case write_result::stopped:
          return outcome::finished;
        case write_result::failed:
          log_line("writing %s failed", settings_.output.c_str());
          return outcome::fatal;
        case write_result::written:
          break;
      }
      supplied(piece, 0);
      done += piece;
    }
  }
  metrics_.update([](feed_counts& counts) { ++counts.windows_supplied; });
  if (settings_.verbose && reserve_ != nullptr) {
    log_line("supplied %u bytes to the reserve", size);
  } else if (settings_.verbose) {
    log_line("supplied %u bytes (%.0f bits credited)", size,
             pool_ != nullptr ? std::floor(size * credit_per_byte_) : 0.0);
  }
  return outcome::ok;
}

void feeder::supplied(uint32_t size, double credited) {
  supplied_ += size;
  supplied_since_open_ = true;
  metrics_.update([&](feed_counts& counts) {
    counts.bytes_supplied += size;
    counts.entropy_credited_bits += credited;
    counts.last_supply_unix_seconds = unix_seconds();
  });
}

feeder::outcome feeder::withhold(uint32_t size, const health::judgement& verdict) {
  metrics_.update([&](feed_counts& counts) {
    counts.bytes_withheld += size;
    ++counts.windows_withheld;
  });
  log_line(
      "withheld %u bytes: %s (failures in the window: repetition count %llu, adaptive proportion %llu, bit "
      "count %llu; since power-up: %d, %d, %d)",
      size, verdict.reason.c_str(), static_cast<unsigned long long>(verdict.failures.repetition_count),
      static_cast<unsigned long long>(verdict.failures.adaptive_proportion),
      static_cast<unsigned long long>(verdict.failures.bit_count), before_.repetition_count_failures,
      before_.adaptive_proportion_failures, before_.bitcount_failures);
  // What waits in the reserve was judged with a history that this failure now joins: it goes.
  if (reserve_ != nullptr) reserve_->taint();
  // A device that stays unhealthy is read ever more slowly, not at full speed for nothing. It is
  // closed for the pause, still counted as up, and opened again quietly for the next window: a
  // link left idle that long may be dropped by its other end (zuv-emulator's idle limit), and the
  // next read would then fail as if the device were lost. The emulated device in this process
  // has no link, and closing it would power it down: it stays open.
  if (!in_process_device()) close_device(true);
  pause_for(unhealthy_pause_);
  unhealthy_pause_ = std::min(unhealthy_pause_ * 2, last_backoff);
  was_unhealthy_ = true;
  return outcome::ok;
}

feeder::outcome feeder::recover_from_refusal() {
  // A device streaming in continuous mode refuses a read only in its error state, which a reset
  // ends.
  if (stop_requested()) return outcome::finished;
  if (const outcome o = open_quietly(); o != outcome::ok) return o;
  log_line("the device refused to read: resetting it");
  continuous_ = false;
  if (const int32_t r = zuv_cmd_reset(&context_); r != ZUV_OK) return failed("resetting the device", r);
  return prepare();
}

feeder::outcome feeder::one_window(uint32_t size) {
  if (!continuous_) {
    if (const int32_t r = zuv_cmd_start(&context_, ZUV_START_CONTINUOUS, nullptr, 0); r != ZUV_OK) {
      return failed("starting continuous mode", r);
    }
    continuous_ = true;
  }
  const auto evidence = static_cast<uint32_t>(
      std::min<uint64_t>(watch_.evidence_missing(size, clock::now()), buffer_.size() - size));
  uint32_t read = 0;
  outcome o = read_window(size + evidence, evidence > 0 ? size + evidence : 0, read);
  // Bytes that no check followed are never supplied.
  if (o == outcome::ok && stop_requested()) return outcome::finished;
  const bool refused = o == outcome::refused;
  health::judgement verdict;
  // A refused read is checked too, so that the log and the metrics show what the device counted
  // before it gave up; what it delivered of the window is withheld.
  if (o == outcome::ok || refused) o = check(read, verdict);
  if (o == outcome::refused) return recover_from_refusal();
  if (o != outcome::ok) return o;
  // The window's own bytes; what was read beyond them only served the judgement.
  const uint32_t own = std::min(read, size);
  if (reserve_ != nullptr && read > own) {
    log_line("dropped %u bytes read only to judge the device", read - own);
  }
  std::fill(buffer_.begin() + own, buffer_.begin() + read, uint8_t{0});
  if (refused) {
    if (verdict.verdict == health::state::healthy)
      verdict = {health::state::unhealthy, "the device refused to read", verdict.failures};
    withhold(own, verdict);
    return recover_from_refusal();
  }
  if (verdict.verdict != health::state::healthy) return withhold(own, verdict);
  if (was_unhealthy_) log_line("the device is healthy again");
  was_unhealthy_ = false;
  unhealthy_pause_ = first_backoff;
  return supply(buffer_.data(), own);
}

feeder::outcome feeder::feed_output() {
  for (;;) {
    report_if_asked();
    if (stop_requested()) return outcome::finished;
    if (reopen_) return outcome::reopen;
    if (settings_.bytes && supplied_ >= *settings_.bytes) return outcome::finished;
    uint32_t size = window_bytes;
    if (settings_.bytes) size = static_cast<uint32_t>(std::min<uint64_t>(size, *settings_.bytes - supplied_));
    if (const outcome o = open_quietly(); o != outcome::ok) return o;
    if (const outcome o = one_window(size); o != outcome::ok) return o;
  }
}

feeder::outcome feeder::feed_kernel() {
  // Enough bytes for the bits the pool takes in one feed (with no credit, as many as at 8 bits).
  const double per_byte = credit_per_byte_ > 0 ? credit_per_byte_ : 8.0;
  const auto size = static_cast<uint32_t>(
      std::clamp(std::ceil(kernel_feed_bits / per_byte), 16.0, double{kernel_window_bytes}));
  for (bool first = true;; first = false) {
    report_if_asked();
    if (stop_requested()) return outcome::finished;
    if (reopen_) return outcome::reopen;
    // The pool is fed once at the start, then when the kernel asks and at least every interval.
    // Between feeds the device is closed: nothing wakes it, and no link goes idle while open (a
    // daemon on the other end may drop an idle host).
    if (!first) {
      close_device(true);
      if (pool_->wait_for_demand(milliseconds(settings_.interval_s * 1000ull)) && settings_.verbose) {
        log_line("the kernel asks for entropy");
      }
      report_if_asked();
      if (stop_requested()) return outcome::finished;
      if (reopen_) return outcome::reopen;
    }
    if (const outcome o = open_quietly(); o != outcome::ok) return o;
    if (const outcome o = one_window(size); o != outcome::ok) return o;
  }
}

feeder::outcome feeder::feed_reserve() {
  // The reserve is filled again once half of it was taken, in windows no smaller than the history
  // a judgement needs (none reads bytes only to judge) and large enough for the checks between
  // them to cost little.
  const size_t smallest_window = std::min<size_t>(
      reserve_->capacity(), std::max<size_t>(health::history_evidence, reserve_->capacity() / 2));
  for (;;) {
    report_if_asked();
    if (stop_requested()) return outcome::finished;
    if (reopen_) return outcome::reopen;
    if (sinks_failed_ && sinks_failed_()) return outcome::fatal;
    const size_t room = reserve_->room();
    if (room < smallest_window) {
      // Full: the device rests until the readers have taken a window's worth. A link left idle
      // that long may be dropped by its other end, so it is closed meanwhile and still counts as
      // up; the emulated device in this process would power down: it stays open.
      if (!in_process_device()) close_device(true);
      reserve_->wait_for_room(smallest_window, std::chrono::milliseconds(250));
      continue;
    }
    if (const outcome o = open_quietly(); o != outcome::ok) return o;
    // Windows that end the host's tests' windows: none reads bytes only to end one.
    const uint64_t size = watch_.whole_windows(std::min<size_t>(room, window_bytes));
    if (const outcome o = one_window(static_cast<uint32_t>(size)); o != outcome::ok) return o;
  }
}

int feeder::run() {
  // Room for a window and for the bytes read beside it to judge the device by.
  buffer_.resize((pool_ != nullptr && reserve_ == nullptr ? kernel_window_bytes : window_bytes) +
                 health::max_evidence);
  milliseconds backoff = first_backoff;
  while (!stop_requested()) {
    supplied_since_open_ = false;
    report_if_asked();  // a SIGHUP that cut the last pause short is answered by this opening
    reopen_ = false;
    const bool was_up = metrics_.snapshot().device_up;
    // The device opened now may be another one: its history starts afresh.
    watch_.forget();
    outcome o = open_device();
    if (o == outcome::ok) {
      // Counted when the device was down: not when it was closed for a pause, still counted as
      // up, and found held by another host when it was to be opened again.
      if (opened_before_ && !was_up) metrics_.update([](feed_counts& counts) { ++counts.reconnects; });
      opened_before_ = true;
      o = reserve_ != nullptr ? feed_reserve() : pool_ != nullptr ? feed_kernel() : feed_output();
    }
    if (o == outcome::refused) o = outcome::lost;
    if (supplied_since_open_) backoff = first_backoff;
    // A device that another host holds is neither up nor down for that: device_up stays as it was.
    close_device(o == outcome::busy);
    if (o == outcome::fatal) return 1;
    if (o == outcome::finished) break;
    if (o == outcome::reopen) {  // SIGHUP: open it again at once
      log_line("reopening the device");
      continue;
    }
    if (stop_requested()) break;
    if (o == outcome::busy) {
      log_line("device busy (held by another host); trying again in %.1f s", seconds(backoff));
    } else {
      log_line("device lost; opening it again in %.1f s", seconds(backoff));
    }
    pause_for(backoff);
    backoff = std::min(backoff * 2, last_backoff);
  }
  close_device();
  return 0;
}

}  // namespace zuv::feed
