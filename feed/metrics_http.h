// The metrics endpoint's HTTP, apart from its sockets: how far a request has come, and the
// response to it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "feed/metrics.h"

namespace zuv::feed {

/// The most bytes a request's line and headers may take.
constexpr size_t request_limit = 8192;

/// How far the bytes received on a connection go.
enum class request_progress { partial, complete, too_large };

/// Whether `received` holds a whole request (line and headers, up to the empty line), more than
/// request_limit bytes without one, or not yet.
request_progress progress_of(std::string_view received);

/// The response to a complete request: 200 with the metrics for GET or HEAD of /metrics, 404 for
/// another path, 405 for another method, 400 for a request line that is not HTTP's.
std::string response_to(std::string_view request, const feed_metrics& metrics);

/// The response to a request that was too large or was cut off before its end.
std::string bad_request_response();

}  // namespace zuv::feed
