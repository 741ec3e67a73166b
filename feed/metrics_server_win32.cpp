/*
 * Refuses to start the metrics endpoint on this platform: callers get null and an error message.
 */
#include "feed/metrics_server.h"

namespace zuv::feed {

std::unique_ptr<metrics_server> start_metrics_server(const std::string&, bool, const feed_metrics&,
                                                     std::string& error) {
  error = "the metrics endpoint is served on Linux only";
  return nullptr;
}

}  // namespace zuv::feed
