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
#include "feed/stop_watchdog.h"

namespace zuv::feed {

int run_feed(int argc, char** argv) {
  feed_settings settings;
  std::string error;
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
  install_signal_handlers();
  feed_metrics metrics;
  // A stop ends the run within a second, whatever the device does.
  stop_watchdog watchdog(stop_grace,
                         [&metrics] { log_line("%s", statistics_line(metrics.snapshot()).c_str()); });
  std::unique_ptr<entropy_pool> pool;
  if (settings.sink == sink_kind::kernel) {
    pool = open_entropy_pool(error);
    if (pool) error = pool->add(nullptr, 0, 0);  // whether adding is permitted, before any device work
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
  // The output last: a file is emptied only once everything else is ready.
  std::unique_ptr<output_channel> output;
  if (settings.sink == sink_kind::output) {
    output = open_output(settings.output, error);
    if (!output) {
      if (stop_requested()) return 0;
      log_line("cannot open %s for writing: %s", settings.output.c_str(), error.c_str());
      return 1;
    }
  }
  feeder feeding(settings, metrics, output.get(), pool.get());
  const int status = feeding.run();
  watchdog.stand_down();
  if (status == 0) log_line("%s", statistics_line(metrics.snapshot()).c_str());
  return status;
}

}  // namespace zuv::feed
