/*
 * Judges how much of an HTTP request has arrived and builds each response as one string, without
 * touching a socket. The server calls progress_of after every receive and response_to once the
 * request is complete; oversized, cut-off or late ones get bad_request_response. No state is kept
 * between calls.
 */
#include "feed/metrics_http.h"

namespace zuv::feed {

namespace {

// Content-Length counts the body even when with_body is false, so HEAD reports the size GET would
// send.
std::string response(const char* status, const std::string& body, bool with_body) {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + (with_body ? body : "");
}

}  // namespace

request_progress progress_of(std::string_view received) {
  const size_t end = received.find("\r\n\r\n");
  if (end != std::string_view::npos && end + 4 <= request_limit) return request_progress::complete;
  // Exactly 8192 bytes without an end are too_large, so partial always leaves room to read; a
  // zero-length recv would look like a close.
  return received.size() >= request_limit ? request_progress::too_large : request_progress::partial;
}

std::string response_to(std::string_view request, const feed_metrics& metrics) {
  // METHOD SP TARGET SP HTTP/VERSION: anything else is no request to answer.
  const std::string_view line = request.substr(0, request.find("\r\n"));
  const size_t first = line.find(' ');
  // Without a first space this is npos too, so one check covers both.
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/")) {
    return bad_request_response();
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const bool get = method == "GET", head = method == "HEAD";
  if (!get && !head) return response("405 Method Not Allowed", "only GET and HEAD\n", true);
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics") return response("404 Not Found", "the metrics are at /metrics\n", get);
  return response("200 OK", prometheus_text(metrics.snapshot()), get);
}

std::string bad_request_response() {
  return response("400 Bad Request", "a whole request, its line and headers within 8 KiB, please\n", true);
}

}  // namespace zuv::feed
