/*
 * Runs zuv-feed from its command line to its exit status. It opens the kernel pool, metrics
 * server, reserve, share and output in that order, each only if the settings ask for it, then
 * stays in the feeder's run until that ends. With a reserve, the feeder fills it and the share and
 * reserve_sinks draw on it; without one, the feeder is given the output and pool directly. Objects
 * that refer to others are declared after them, so they are destroyed first.
 */
#include "feed/feed.h"

#include <cstdio>
#include <memory>
#include <string>

#include "feed/feed_settings.h"
#include "feed/feeder.h"
#include "feed/log.h"
#include "feed/metrics.h"
#include "feed/metrics_server.h"
#include "feed/platform.h"
#include "feed/reserve_sinks.h"
#include "feed/stop_watchdog.h"
#include "share/reserve.h"
#include "share/share_server.h"

namespace zuv::feed {

int run_feed(int argc, char** argv) {
  feed_settings settings;
  std::string error;
  // Nothing is open yet, so these cases can return at once. Requested help goes to standard output
  // with status 0, while a usage error goes to standard error with status 2.
  switch (parse_feed_arguments(argc, argv, settings, error)) {
    case command::help:
      print_feed_usage(stdout);
      return 0;
    case command::version:
      std::printf("zuv-feed %s\n", ZUV_VERSION_TEXT);
      return 0;
    case command::usage_error:
      std::fprintf(stderr, "zuv-feed: %s\n", error.c_str());
      print_feed_usage(stderr);
      return 2;
    case command::run:
      break;
  }
  // Comes before anything is opened, so that a stop during the setup is noticed too, as the check
  // after open_output needs.
  install_signal_handlers();
  // Declared ahead of the watchdog, whose callback reads it.
  feed_metrics metrics;
  // A stop ends the run within a second, whatever the device does.
  stop_watchdog watchdog(stop_grace,
                         [&metrics] { log_line("%s", statistics_line(metrics.snapshot()).c_str()); });
  std::unique_ptr<entropy_pool> pool;
  if (settings.to_kernel) {
    pool = open_entropy_pool(error);
    if (pool) error = pool->add(nullptr, 0, 0);  // whether adding is permitted, before any device work
    // One test covers both a pool that did not open and a pool that refused the empty add.
    if (!error.empty()) {
      log_line("cannot feed the kernel's entropy pool: %s", error.c_str());
      return 1;
    }
  }
  std::unique_ptr<metrics_server> server;
  if (!settings.metrics.empty()) {
    server = start_metrics_server(settings.metrics, settings.allow_remote, metrics, error);
    if (!server) {
      log_line("cannot serve the metrics: %s", error.c_str());
      return 1;
    }
    log_line("metrics at http://%s/metrics", server->address().c_str());
  }
  std::unique_ptr<share::reserve> reserve;
  if (settings.shared()) {
    // The parser keeps reserve_bytes between 64 KiB and 256 MiB, so the cast loses nothing even
    // where size_t has 32 bits.
    reserve = std::make_unique<share::reserve>(static_cast<size_t>(settings.reserve_bytes),
                                               std::chrono::seconds(settings.reserve_age_s));
    reserve->set_drop_log([&settings](share::drop_reason why, uint64_t bytes) {
      if (why == share::drop_reason::age) {
        log_line("dropped %llu bytes from the reserve: they waited longer than %u s",
                 static_cast<unsigned long long>(bytes), settings.reserve_age_s);
      } else {
        log_line("dropped %llu bytes from the reserve: they were read before the device's health failed",
                 static_cast<unsigned long long>(bytes));
      }
    });
  }
  std::unique_ptr<share::share_server> share;
  if (settings.serving()) {
    share::share_options options;
    options.paths = settings.serve;
    options.owner = settings.serve_owner;
    options.group = settings.serve_group;
    options.mode = settings.serve_mode;
    options.tls = settings.serve_tls;
    // Filled by position: certificate, key, CA, CRL. The last may be empty, as the parser does not
    // require it.
    options.files = {settings.tls_cert, settings.tls_key, settings.tls_ca, settings.tls_crl};
    options.allow_remote = settings.allow_remote;
    share = share::start_share_server(options, *reserve, [](const std::string& line) { log_line("%s", line.c_str()); },
                                      error);
    if (!share) {
      log_line("cannot serve: %s", error.c_str());
      return 1;
    }
    for (const std::string& address : share->addresses()) log_line("serving on %s", address.c_str());
  }
  // The output last: a file is emptied only once everything else is ready.
  std::unique_ptr<output_channel> output;
  if (settings.to_output) {
    output = open_output(settings.output, error);
    if (!output) {
      // A failed open after a stop request counts as a normal end, not as an error.
      if (stop_requested()) return 0;
      log_line("cannot open %s for writing: %s", settings.output.c_str(), error.c_str());
      return 1;
    }
  }
  int status = 0;
  if (reserve) {
    // The metrics show the reserve and the share while they run; set only now, so that no early
    // return leaves a scrape reading them after they are gone.
    metrics.set_live_counts([&reserve, &share](feed_counts& counts) {
      counts.reserve = feed_counts::reserve_counts{reserve->held(), reserve->capacity(),
                                                   reserve->dropped(share::drop_reason::age),
                                                   reserve->dropped(share::drop_reason::taint)};
      // There is no share when the reserve exists only because --output and --kernel are combined;
      // its counts then stay unset.
      if (share) counts.share = share->counts();
    });
    // The output is null here because reserve_sinks writes it from the reserve; passing it to both
    // would give it two writers.
    feeder feeding(settings, metrics, nullptr, pool.get(), reserve.get());
    if (share && !settings.serve_tls.empty()) {
      // SIGHUP reads the TLS files again, and leaves the device as it is.
      feeding.set_reload([&share] {
        std::string why;
        if (share->reload_tls(why)) {
          log_line("read the TLS certificate, key, CA and CRL again: new connections use them");
        } else {
          log_line("cannot read the TLS files again, the ones in use stay: %s", why.c_str());
        }
      });
    }
    // Leaves scope at the end of this block, after reserve->close(), which is what lets its
    // threads finish.
    reserve_sinks sinks(settings, metrics, *reserve, output.get(), pool.get());
    // Lets the feeder learn of a failed sink, since the writing happens outside it.
    feeding.set_sink_failure_check([&sinks] { return sinks.failed(); });
    status = feeding.run();
    // The sinks' threads end once nothing more comes.
    reserve->close();
  } else {
    feeder feeding(settings, metrics, output.get(), pool.get());
    status = feeding.run();
  }
  watchdog.stand_down();
  // No scrape reads the reserve or the share once they are gone.
  metrics.set_live_counts(nullptr);
  server.reset();
  // Logged after the feeder has returned, so the figures are final; a failed run skips the line.
  if (status == 0) log_line("%s", statistics_line(metrics.snapshot()).c_str());
  return status;
}

}  // namespace zuv::feed
