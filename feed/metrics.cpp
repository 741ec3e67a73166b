/*
 * Turns one set of feed counts into text in two forms: the Prometheus text format for a scraper,
 * and a single statistics line for the log. Both functions read only the counts they are given and
 * keep nothing between calls. The Prometheus text grows in a local exposition object, each
 * family's heading first and its samples after it, and is moved out at the end. The reserve, share
 * and device sections appear only when that part of the counts is set.
 */
#include "feed/metrics.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace zuv::feed {

namespace {

// A label's value as the exposition format writes it: backslash, quote and line feed escaped.
std::string label_value(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // The character itself still follows through the append below, so a"b becomes a\"b.
    if (c == '\\' || c == '"') out += '\\';
    // Replaced, not prefixed, hence the continue: a raw line feed would end the sample's line in
    // the middle of its label.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// One metric family: its help, its type and its samples.
class exposition {
 public:
  // Call it once per name, before that name's samples, and finish them before the next family: the
  // format wants each family in one group. The help text goes in unescaped, so it must hold no
  // backslash or line feed.
  void family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // Labels arrive ready made, such as test="bit_count", without the braces; whoever builds them
  // escapes the values.
  void sample(const char* name, double value, const std::string& labels = "") {
    char number[64];
    // 17 significant digits bring any double back exactly: 0.1 is written as 0.10000000000000001,
    // while 3 stays 3.
    std::snprintf(number, sizeof number, "%.17g", value);
    text_ += std::string(name) + (labels.empty() ? "" : "{" + labels + "}") + " " + number + "\n";
  }
  // Keeps counters out of double, which is exact for whole numbers only up to 2^53. An argument
  // that is neither uint64_t nor a floating-point type, such as a bool or an int, is ambiguous
  // between the two overloads, so callers convert it first.
  void sample(const char* name, uint64_t value, const std::string& labels = "") {
    text_ +=
        std::string(name) + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
  }
  // Empties the object by moving, so it comes after the last sample.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

std::string prometheus_text(const feed_counts& counts) {
  exposition out;
  out.family("zuv_feed_supplied_bytes_total", "counter", "Bytes of healthy windows supplied.");
  out.sample("zuv_feed_supplied_bytes_total", counts.bytes_supplied);
  out.family("zuv_feed_withheld_bytes_total", "counter",
             "Bytes read but not supplied: the device was not healthy.");
  out.sample("zuv_feed_withheld_bytes_total", counts.bytes_withheld);
  out.family("zuv_feed_withheld_windows_total", "counter", "Windows of bytes withheld.");
  out.sample("zuv_feed_withheld_windows_total", counts.windows_withheld);
  out.family("zuv_feed_entropy_credited_bytes_total", "counter",
             "Entropy credited to the kernel's pool, in bytes of 8 bits.");
  // The division is in double and keeps fractions: 512 bits give 64, 100 bits give 12.5.
  out.sample("zuv_feed_entropy_credited_bytes_total", counts.entropy_credited_bits / 8);
  out.family("zuv_feed_device_up", "gauge", "1 while the device is open, else 0.");
  // Stays 1 while the feeder has closed the device on purpose, between two feeds or for a pause:
  // close_device(true) leaves device_up alone.
  out.sample("zuv_feed_device_up", uint64_t{counts.device_up ? 1u : 0u});
  out.family("zuv_feed_device_busy", "gauge",
             "1 while another host holds the device and zuv-feed waits for it, else 0.");
  // May be 1 together with device_up: finding the device held by another host leaves device_up as
  // it was.
  out.sample("zuv_feed_device_busy", uint64_t{counts.device_busy ? 1u : 0u});
  out.family("zuv_feed_reconnects_total", "counter", "Times the device was closed and opened again.");
  // The feeder adds one only when a device opened before comes back after device_up went to 0;
  // quiet reopenings between windows do not count.
  out.sample("zuv_feed_reconnects_total", counts.reconnects);
  out.family("zuv_feed_errors_total", "counter", "Failed device calls, by the library's result.");
  // One sample per result code seen, so with no failures the family has a heading and no samples.
  // An opening that finds the device held by another host is not recorded here, since open_device
  // returns busy before it reaches failed().
  for (const auto& [result, count] : counts.errors) {
    out.sample("zuv_feed_errors_total", count, "result=\"" + std::to_string(result) + "\"");
  }
  out.family("zuv_feed_health_failures_total", "counter",
             "Health test failures counted over the windows read.");
  out.sample("zuv_feed_health_failures_total", counts.health_failures.repetition_count,
             "test=\"repetition_count\"");
  out.sample("zuv_feed_health_failures_total", counts.health_failures.adaptive_proportion,
             "test=\"adaptive_proportion\"");
  out.sample("zuv_feed_health_failures_total", counts.health_failures.bit_count, "test=\"bit_count\"");
  out.family("zuv_feed_host_test_failures_total", "counter",
             "Failures of the host's own tests on the bytes read; each withholds its window.");
  // The test labels repeat those of the family above; the metric name alone tells the two sets
  // apart.
  out.sample("zuv_feed_host_test_failures_total", counts.host_failures.repetition, "test=\"repetition_count\"");
  out.sample("zuv_feed_host_test_failures_total", counts.host_failures.proportion,
             "test=\"adaptive_proportion\"");
  out.family("zuv_feed_last_supply_timestamp_seconds", "gauge",
             "When bytes were last supplied, in Unix time.");
  out.sample("zuv_feed_last_supply_timestamp_seconds", counts.last_supply_unix_seconds);
  // With a reserve, bytes_supplied counts what went into it, so what each sink took needs its own
  // counter. Without one the feeder feeds its single sink directly, and bytes_supplied already
  // says it.
  if (counts.reserve) {
    out.family("zuv_feed_kernel_bytes_total", "counter", "Bytes the kernel's pool took from the reserve.");
    out.sample("zuv_feed_kernel_bytes_total", counts.bytes_to_kernel);
    out.family("zuv_feed_output_bytes_total", "counter", "Bytes --output wrote from the reserve.");
    out.sample("zuv_feed_output_bytes_total", counts.bytes_to_output);
    out.family("zuv_feed_reserve_bytes", "gauge", "Healthy bytes waiting in the reserve for their readers.");
    out.sample("zuv_feed_reserve_bytes", counts.reserve->held);
    out.family("zuv_feed_reserve_capacity_bytes", "gauge", "The most bytes the reserve holds.");
    out.sample("zuv_feed_reserve_capacity_bytes", counts.reserve->capacity);
    out.family("zuv_feed_dropped_bytes_total", "counter",
               "Healthy bytes never served: too old, read before a health failure, or taken for a client "
               "that left.");
    out.sample("zuv_feed_dropped_bytes_total", counts.reserve->dropped_age, "reason=\"age\"");
    out.sample("zuv_feed_dropped_bytes_total", counts.reserve->dropped_taint, "reason=\"taint\"");
    // This count is kept by the share, not the reserve; with no share the sample is still written,
    // as 0.
    out.sample("zuv_feed_dropped_bytes_total", counts.share ? counts.share->dropped_unread : 0,
               "reason=\"unread\"");
  }
  if (counts.share) {
    const share::share_counts& s = *counts.share;
    out.family("zuv_feed_share_clients", "gauge", "Clients connected to the share.");
    out.sample("zuv_feed_share_clients", s.clients);
    out.family("zuv_feed_share_connections_total", "counter", "Connections the share accepted.");
    out.sample("zuv_feed_share_connections_total", s.connections);
    out.family("zuv_feed_share_turned_away_total", "counter",
               "Connections closed at once: the share served as many clients as it may.");
    out.sample("zuv_feed_share_turned_away_total", s.turned_away);
    out.family("zuv_feed_share_closed_total", "counter",
               "Connections the share closed: a refused or invalid request, an answer left unread, a TLS "
               "handshake refused or too slow.");
    out.sample("zuv_feed_share_closed_total", s.refused_requests, "reason=\"request\"");
    out.sample("zuv_feed_share_closed_total", s.stalled, "reason=\"stalled\"");
    out.sample("zuv_feed_share_closed_total", s.refused_handshakes, "reason=\"handshake_refused\"");
    out.sample("zuv_feed_share_closed_total", s.slow_handshakes, "reason=\"handshake_slow\"");
    out.family("zuv_feed_share_tls_reload_failures_total", "counter",
               "Rereadings of the TLS certificate, key, CA and CRL on SIGHUP that failed.");
    out.sample("zuv_feed_share_tls_reload_failures_total", s.tls_reloads_failed);
    out.family("zuv_feed_share_served_bytes_total", "counter",
               "Bytes served to the share's clients, by their user id or TLS certificate subject (the first "
               "ones seen; the rest as other).");
    for (const auto& [user, bytes] : s.served_by_user) {
      // Both loops add to one family: a series carries either a uid or a subject label.
      out.sample("zuv_feed_share_served_bytes_total", bytes, "uid=\"" + user + "\"");
    }
    for (const auto& [subject, bytes] : s.served_by_subject) {
      // A certificate subject is free text; an unescaped quote in it would end the label early.
      out.sample("zuv_feed_share_served_bytes_total", bytes, "subject=\"" + label_value(subject) + "\"");
    }
  }
  // The feeder stores these readings when it opens the device and after each check, and closing
  // does not clear them, so they may be older than the scrape.
  if (counts.device) {
    const zuv_statistics& d = *counts.device;
    out.family("zuv_device_generated_bytes", "gauge", "The device's generated_bytes since its power-up.");
    out.sample("zuv_device_generated_bytes", uint64_t{d.generated_bytes});
    out.family("zuv_device_health_failures", "gauge",
               "The device's health test failures since its power-up.");
    // The device's counts are signed. Without the clamp, -1 would turn into 18446744073709551615
    // in the cast; with it, a negative count shows as 0.
    out.sample("zuv_device_health_failures", static_cast<uint64_t>(std::max(0, d.repetition_count_failures)),
               "test=\"repetition_count\"");
    out.sample("zuv_device_health_failures",
               static_cast<uint64_t>(std::max(0, d.adaptive_proportion_failures)),
               "test=\"adaptive_proportion\"");
    out.sample("zuv_device_health_failures", static_cast<uint64_t>(std::max(0, d.bitcount_failures)),
               "test=\"bit_count\"");
    out.family("zuv_device_speed_kbits", "gauge", "The device's output rate, kbit/s.");
    out.sample("zuv_device_speed_kbits", static_cast<double>(d.speed));
    out.family("zuv_device_sensif_average", "gauge", "The device's measured mean code.");
    out.sample("zuv_device_sensif_average", static_cast<double>(d.sensif_average));
    out.family("zuv_device_ledctrl_level", "gauge", "The device's LED control level.");
    out.sample("zuv_device_ledctrl_level", static_cast<double>(d.ledctrl_level));
  }
  return out.take();
}

// Gives the credited entropy in bits, where the Prometheus counter gives bytes: 4096 here is 512
// there.
std::string statistics_line(const feed_counts& counts) {
  char line[512];
  // A line longer than 511 characters is cut, not written past the buffer. The arguments must keep
  // the order and types of the format: PRIu64 for the uint64_t counts, %.0f for the credited bits,
  // which are a double.
  std::snprintf(
      line, sizeof line,
      "statistics: device %s, %" PRIu64 " bytes supplied, %" PRIu64 " withheld (%" PRIu64
      " windows), %.0f bits credited, %" PRIu64 " reconnects, health failures: repetition count %" PRIu64
      ", adaptive proportion %" PRIu64 ", bit count %" PRIu64 "; host tests: repetition count %" PRIu64
      ", adaptive proportion %" PRIu64,
      counts.device_up ? "up" : "down", counts.bytes_supplied, counts.bytes_withheld, counts.windows_withheld,
      counts.entropy_credited_bits, counts.reconnects, counts.health_failures.repetition_count,
      counts.health_failures.adaptive_proportion, counts.health_failures.bit_count, counts.host_failures.repetition,
      counts.host_failures.proportion);
  return line;
}

}  // namespace zuv::feed
