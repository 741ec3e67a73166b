// The metrics endpoint's HTTP: where a request ends, what is too large, and the answer to each
// kind of request line.
#include "feed/metrics_http.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zuv::feed::progress_of;
using zuv::feed::request_limit;
using zuv::feed::request_progress;

// A request of exactly `size` bytes whose headers end with its last four.
std::string request_of_size(size_t size) {
  const std::string line = "GET /metrics HTTP/1.1\r\nX: ";
  return line + std::string(size - line.size() - 4, 'a') + "\r\n\r\n";
}

// The end must lie within the limit, so the limit's bytes without one are already too large: no
// later byte could complete them. One byte fewer is still partial.
TEST(metrics_http, a_request_is_whole_at_its_empty_line_and_within_8_kib) {
  const struct {
    const char* name;
    std::string received;
    request_progress progress;
  } cases[] = {
      {"nothing yet", "", request_progress::partial},
      {"the line alone", "GET /metrics HTTP/1.1\r\n", request_progress::partial},
      {"line and headers", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", request_progress::complete},
      {"more after its end", "GET /metrics HTTP/1.1\r\n\r\nGET /", request_progress::complete},
      {"the limit exactly", request_of_size(request_limit), request_progress::complete},
      {"one byte past it", request_of_size(request_limit + 1), request_progress::too_large},
      {"the limit's bytes with no end", std::string(request_limit, 'a'), request_progress::too_large},
      {"short of them", std::string(request_limit - 1, 'a'), request_progress::partial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progress_of(c.received), c.progress);
  }
}

TEST(metrics_http, each_request_line_gets_its_status) {
  zuv::feed::feed_metrics metrics;
  // A value other than zero shows that the body reports this object's counts, not a default.
  metrics.update([](zuv::feed::feed_counts& counts) { counts.bytes_supplied = 4242; });
  const struct {
    const char* request;
    const char* status;
    bool body;  // the metrics follow the headers
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET /metrics?name=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"GET /metric HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"DELETE /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"GET /metrics SMTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string response = zuv::feed::response_to(c.request, metrics);
    // Compares the whole status line, up to its first line break, so a wrong reason phrase fails
    // too.
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status);
    // The newline in the searched text ends the number, so 42420 would not match. Refusals must
    // not carry the metrics either.
    EXPECT_EQ(response.find("zuv_feed_supplied_bytes_total 4242\n") != std::string::npos, c.body) << response;
    // Its length is what follows the headers: for HEAD, the GET's.
    const size_t headers_end = response.find("\r\n\r\n");
    // Stops the test here, since the sums below would wrap around if the position were npos.
    ASSERT_NE(headers_end, std::string::npos);
    const size_t length_at = response.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos);
    // Skips the 16 characters of the header's name, colon and space; stoul then stops at the
    // carriage return.
    const size_t length = std::stoul(response.substr(length_at + 16));
    if (std::string(c.request).starts_with("HEAD")) {
      EXPECT_EQ(response.size(), headers_end + 4);
      // A HEAD answer that merely announced its own empty body would give 0 here.
      EXPECT_GT(length, 0u);
    } else {
      EXPECT_EQ(response.size() - headers_end - 4, length);
    }
  }
}

}  // namespace
