#pragma once

// The rules of the authorised controller front: who may call it, how often a direct latency test
// may run per target, what a latency request holds, and which files a reload may name.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "latency_binding.h"

namespace halvyn::service {

inline constexpr std::size_t kFrontBodyLimit = 65536;
// What an authorised caller may send on to the core in one request body; a caller without the
// bearer gets no more than kFrontBodyLimit held for it.
inline constexpr std::uint64_t kForwardBodyLimit = 16 * 1024 * 1024;
// The largest configuration a reload may name, as for the staged configuration.
inline constexpr std::int64_t kReloadFileLimit = 16777216;
inline constexpr auto kLatencyRateWindow = std::chrono::seconds(10);

// The Authorization header, white space trimmed, is exactly "Bearer " and the secret. Compared in
// constant time. An empty secret authorises nothing (the service refuses to start without one).
bool authorized(std::string_view authorization, std::string_view secret);

// Latency measurements the front runs at once; one more is refused as too frequent. The app
// measures at most 10 nodes at a time.
inline constexpr std::size_t kMeasurementsAtOnce = 16;
// What a caller refused for that reason is told to wait.
inline constexpr auto kBusyRetry = std::chrono::seconds(1);

// The target a measurement reaches, as the rate limit keys it: an IP literal as its address
// (an IPv4-mapped IPv6 spelling as the IPv4 address it is measured as, every IPv6 spelling in one
// form), a name in lower case without trailing dots; then ":" and the port.
std::string latencyTargetKey(std::string_view host, int port);

// One test per target (latencyTargetKey) per 10 s. A refused call does not move the window;
// targets whose window is over are forgotten. Thread-safe.
class LatencyRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LatencyRateLimiter(std::function<Clock::time_point()> now = Clock::now)
      : _now(std::move(now)) {}

  // No value: allowed (and recorded). A value: refused, with the time left in the window.
  std::optional<Clock::duration> allow(std::string_view host, int port);

  // Targets still within their window.
  std::size_t trackedTargets();

 private:
  void forgetExpired(Clock::time_point now);

  std::function<Clock::time_point()> _now;
  std::mutex _mutex;
  std::map<std::string, Clock::time_point> _lastByTarget;
  // The allowed tests in the order they were allowed, oldest first.
  std::deque<std::pair<Clock::time_point, std::string>> _byAge;
};

// The answer when a target was measured less than 10 s ago.
LatencyResponse rateLimitedResponse(std::chrono::steady_clock::duration wait);

// The body of POST /latency/test: "host", "port" and "timeoutMs" (member names in any letter
// case, other members ignored), normalised. Throws the parser's or the normaliser's message.
LatencyTarget parseLatencyRequest(std::string_view body);

// The one form of a request target's path that the front routes on: the path of an origin-form
// or absolute-form target, percent-decoded, with repeated slashes collapsed, dot segments
// resolved and a trailing slash dropped ("/" stays). No value for any other target form.
std::optional<std::string> canonicalRequestPath(std::string_view target);

// Yes when `allowedDirectory` is empty; otherwise only a file directly inside it (letter case
// ignored, both made absolute and cleaned first).
bool configReloadPathAllowed(const std::string& file, const std::string& allowedDirectory);

}  // namespace halvyn::service
