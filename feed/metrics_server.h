// The metrics endpoint: a small HTTP server in a thread of its own that answers GET /metrics with
// the counts in Prometheus' text format, on loopback unless told otherwise.
#pragma once

#include <memory>
#include <string>

#include "feed/metrics.h"

namespace zuv::feed {

class metrics_server {
 public:
  virtual ~metrics_server() = default;
  /// "ADDRESS:PORT" it listens on.
  virtual std::string address() const = 0;
};

/// Starts serving `metrics` on `where` ("[HOST:]PORT", HOST 127.0.0.1 unless given, PORT 0 for any
/// free port); a HOST that is not loopback only with `allow_remote`. Null with `error` set when it
/// cannot.
std::unique_ptr<metrics_server> start_metrics_server(const std::string& where, bool allow_remote,
                                                     const feed_metrics& metrics, std::string& error);

}  // namespace zuv::feed
