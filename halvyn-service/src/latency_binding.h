#pragma once

// The direct latency test as callers see it: the normalised request, the JSON answer shared by
// the controller front and the one-shot command line, and the "--icmp-latency" mode itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "direct_latency.h"

namespace halvyn::service {

inline constexpr std::int64_t kDefaultLatencyTimeoutMs = 3000;
inline constexpr std::int64_t kMinLatencyTimeoutMs = 100;
inline constexpr std::int64_t kMaxLatencyTimeoutMs = 10000;

struct LatencyTarget {
  std::string host;
  int port = 0;
  std::chrono::milliseconds timeout{0};
};

// Trims the host and drops an "http://" or "https://" prefix; the timeout below 1 is 3000 ms,
// then held between 100 ms and 10 s. Throws "host is required", "host must not include a path"
// or "port must be between 1 and 65535".
LatencyTarget normalizeLatencyTarget(std::string_view host, std::int64_t port,
                                     std::int64_t timeoutMs);

struct LatencyResponse {
  std::int64_t latencyMs = 0;
  std::string error;
  std::string code;
  std::string message;
  std::int64_t retryAfterMs = 0;
  std::string via;  // "tcp-connect" when a TCP connect's time stands in for the echo
};

// One JSON object and a line feed; empty texts and a zero retry are left out, and <, > and & are
// written as \u003c, \u003e and \u0026. "via" comes last.
std::string encodeLatencyResponse(const LatencyResponse& response);

// Reads a decimal integer with an optional sign; false when the text is not one.
bool parseDecimalInteger(std::string_view text, std::int64_t& value);

// "--icmp-latency HOST TIMEOUT_MS [PORT]": prints one answer and returns 0; returns 2 without
// printing anything when the arguments are wrong. PORT, the node's port (1 to 65535), is only
// used where a TCP connect stands in for the echo (see IcmpSystem).
int runLatencyCLI(const std::vector<std::string>& args, DirectLatencyEnvironment environment,
                  std::ostream& out);

// "--icmp-latency-serve": the same measurements for as long as standard input stays open, so
// that a latency run of many nodes starts one process, not one a node. Each input line is
// "ID HOST TIMEOUT_MS [PORT]" (ID a number the caller chooses, the rest as for "--icmp-latency");
// measurements run side by side, and each answer is written as it is known: "ID ", then the
// answer's JSON line. A line that is not a request, or is longer than kServeLineLimit, gets an
// answer with the error "bad request" ("ID " left out when the line has none). At most
// kServeRequestsAtOnce requests are under way; further lines wait to be read until one is
// answered. Returns 0 once the input has ended and every answer is written.
inline constexpr std::size_t kServeLineLimit = 4096;
inline constexpr std::size_t kServeRequestsAtOnce = 16;
int runLatencyServe(std::istream& in, DirectLatencyEnvironment environment, std::ostream& out);

}  // namespace halvyn::service
