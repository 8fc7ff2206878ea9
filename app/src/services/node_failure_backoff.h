#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "base/async/clock.h"

namespace halvyn {

// Paces the background refresh of the subscription and node list after node failures: one
// refresh at a time, each followed by a growing pause (30 s doubling up to 30 min, plus up to 20 %
// random jitter), counted from the moment the refresh began.
class NodeFailureRefreshBackoff {
 public:
  using Micros = std::chrono::microseconds;
  // Gives a random real number in [0, 1).
  using RandomSource = std::function<double()>;

  static constexpr Micros kBaseDelay = std::chrono::seconds(30);
  static constexpr Micros kMaxDelay = std::chrono::seconds(1800);
  static constexpr double kJitterRatio = 0.2;

  // `clock` must outlive the back-off. Without a random source the platform seeds one.
  explicit NodeFailureRefreshBackoff(const Clock* clock, RandomSource random = {});

  // A token (positive) when a refresh may begin now, else none.
  std::optional<std::int64_t> tryBegin();

  // Ends the refresh of `token`; a token from before a reset, or an old one, changes nothing.
  void complete(std::int64_t token);

  // Forgets all back-off; tokens handed out before stay harmless.
  void reset();

  // Whether a refresh has begun and not yet ended.
  bool refreshing() const { return _inFlightToken.has_value(); }

  // The pause after the n-th refresh, before jitter.
  static Micros baseDelayAfterRefresh(int n);

 private:
  const Clock* _clock;
  RandomSource _random;
  int _attempts = 0;
  std::optional<std::int64_t> _nextAllowedUs;
  std::optional<std::int64_t> _inFlightToken;
  std::int64_t _sequence = 0;
};

// Whether a failure means the selected node could not be reached (so the node list may be stale).
bool isNodeConnectivityFailure(const std::exception_ptr& failure);
bool isNodeConnectivityFailure(const std::exception& failure);
bool isNodeConnectivityFailure(std::string_view failureText);

}  // namespace halvyn
